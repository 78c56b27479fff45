#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "platform/folder_watcher.hpp"
#include "services/live_reload/live_reload.hpp"

namespace quarlet {

// Watches one route folder (canonical) and broadcasts its saved files until
// the stop. The watcher is in place when this returns; when it cannot be set
// up, the reason goes to standard error and the server runs on without live
// reload for the folder. The watch task runs on `executor`.
void watch_folder(boost::asio::any_io_executor executor, std::filesystem::path folder, std::string prefix,
                  LiveReload live);

// The watcher's callback: hands a change to the watch task, waiting while
// the task is busy with the one before. Errors are dropped.
void forward_watch_event(WatchEventChannel& channel, tessel::Result<tessel::platform::FolderChange> event);

}  // namespace quarlet
