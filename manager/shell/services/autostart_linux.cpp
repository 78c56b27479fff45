/*
 * Builds the path of one desktop entry from the environment and the home folder when a LogonStart
 * is made, then reads, writes or removes that file on request. The constructor does not report a
 * failed path: the reason is kept in the entry's Result, and each operation returns it before
 * touching the disk. The entry text is built from the name and the executable, both escaped for
 * the desktop-entry format, and is_enabled() reads back the same keys that desktops change. No
 * state is cached, so each call sees the file as it is at that moment.
 */
#include "services/autostart.hpp"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/files.hpp"

namespace tessel::shell::services {
namespace {

Result<std::filesystem::path> autostart_dir(const env::Lookup& lookup, const std::optional<std::string>& home) {
    // Only an absolute value counts (the XDG rule).
    if (auto xdg = lookup("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        // With XDG_CONFIG_HOME=/cfg this is /cfg/autostart. A relative or empty value falls
        // through to the home folder as if it were unset.
        return std::filesystem::path(*xdg) / "autostart";
    }
    // A missing home is an error only here, since an absolute XDG_CONFIG_HOME does not need one.
    if (!home) return Error("could not determine the home folder");
    return std::filesystem::path(*home) / ".config" / "autostart";
}

// A value of the string type: backslashes and control characters escaped.
std::string string_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        // A raw line end would finish the value early and let the rest of the text be read as a
        // further line of the entry.
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

LogonStart::LogonStart(std::string name, std::filesystem::path executable, const env::Lookup& lookup,
                       const std::optional<std::string>& home)
    : name_(std::move(name)), executable_(std::move(executable)), entry_(Error("")) {
    auto dir = autostart_dir(lookup, home);
    entry_ = dir ? Result<std::filesystem::path>(*dir / (name_ + ".desktop")) : std::move(dir).error();
}

Result<bool> LogonStart::is_enabled() const {
    if (!entry_) return entry_.error();
    // Registered means the session will start it: a readable desktop entry
    // that the user has not switched off, either by the standard "Hidden"
    // (what a desktop writes for a deleted entry) or by the startup-programs
    // switch "X-GNOME-Autostart-enabled". A folder or unreadable file there
    // starts nothing.
    const auto text = files::read_regular_utf8_file(*entry_);
    // No entry, or one that cannot be read, is the plain answer "off" and not an error.
    if (!text) return false;
    GKeyFile* entry = g_key_file_new();
    bool started = g_key_file_load_from_data(entry, text->data(), text->size(), G_KEY_FILE_NONE, nullptr) &&
                   g_key_file_has_group(entry, "Desktop Entry");
    // GLib returns FALSE both for a stored false and for a missing or malformed key, so the error
    // tells them apart. An entry without "Hidden" gives false there and stays on.
    const auto flag = [&](const char* key, bool otherwise) {
        GError* error = nullptr;
        const bool value = g_key_file_get_boolean(entry, "Desktop Entry", key, &error);
        if (!error) return value;
        g_error_free(error);
        return otherwise;
    };
    started = started && !flag("Hidden", false) && flag("X-GNOME-Autostart-enabled", true);
    g_key_file_free(entry);
    return started;
}

Status LogonStart::enable() const {
    if (!entry_) return entry_.error();
    // The folder comes first, because the file is written inside it. The new text has no "Hidden"
    // key, so enabling also undoes an earlier switch-off by the user.
    if (auto made = files::create_folders(entry_->parent_path()); !made) return made;
    return files::write_file_atomically(*entry_, autostart_entry(name_, executable_));
}

Status LogonStart::disable() const {
    if (!entry_) return entry_.error();
    if (!files::metadata_readable(*entry_)) return success();
    return files::remove_file(*entry_);
}

Result<std::filesystem::path> running_executable() {
    char buffer[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n < 0) return Error(files::error_text(errno));
    return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n)));
}

// The two escapes nest: the path /a$b/5% becomes "/a\$b/5%%" in quotes, and then "/a\\$b/5%%" as a
// string value. One backslash in the path ends up as four.
std::string desktop_exec_argument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // This escape goes on last because a reader of the entry undoes it first, before it splits the
    // Exec line into arguments.
    return string_value(quoted);
}

std::string autostart_entry(std::string_view name, const std::filesystem::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=" + string_value(name) + "\n"
           "Comment=Starts " + string_value(name) + " at logon\n"
           "Exec=" + desktop_exec_argument(executable.string()) + "\n"
           "Terminal=false\n"
           "StartupNotify=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace tessel::shell::services
