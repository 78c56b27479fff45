#pragma once

// Compiled into the test build of the program only (tessel_manager_test_app),
// never into tessel-manager.

namespace tessel::shell {

class Application;

// Reads requests from standard input, one JSON object per line, and writes
// one JSON answer per line to standard output, with the request's "id":
//   {"op":"eval","window":L,"script":S}   runs S as the body of an async
//       function in window L's page; answers {"value": <its result as JSON>}
//       or {"error": text}
//   {"op":"state","window":L}            the window's state (visible, focused,
//       size, decorations, load time, its X11 class, its page's secret, ...)
//   {"op":"windows"}                     the labels of the windows
//   {"op":"open","window":L,"page":P}    a further window L (hidden) showing P
//   {"op":"close","window":L}            closes L as the user would
//   {"op":"screenshot","path":P}         the whole screen as a PNG file
//   {"op":"dialogs"}                     the message dialogs shown: title,
//       text, secondary text
//   {"op":"answer_dialog","button":B}    answers the first of them with its
//       button B ("Reload", else "Close")
//   {"op":"snapshot","window":L,"path":P}  what L's page shows, as a PNG file
//   {"op":"emit","event":E,"count":N,"payload":P}  N events from another
//       thread, payload P with "n" set to 0 ... N-1
//   {"op":"children"}                    process ids of the server children
//   {"op":"finished","command":C}        how many calls of command C finished
//   {"op":"exit","code":C}               asks the application to exit
// The end of standard input asks the application to exit with code 0.
void install_test_hook(Application& app);

}  // namespace tessel::shell
