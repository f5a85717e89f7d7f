// GIO's headers name a struct member "signals", which Qt defines as a macro: they come first.
#include <gio/gio.h>

#include "Views/Attachments/AttachmentOpener.h"
#include "Views/Attachments/PreviewWindow.h"

namespace cobaltmere::app {

namespace {

// The desktop's default program for the file's content type, as GIO guesses it from the name
// and the first bytes. The caller unreferences it.
GAppInfo* defaultProgram(const std::filesystem::path& file) {
    gchar* type = g_content_type_guess(file.c_str(), nullptr, 0, nullptr);
    if (type == nullptr) return nullptr;
    GAppInfo* program = g_app_info_get_default_for_type(type, FALSE);
    g_free(type);
    return program;
}

// Starts `program` on `path` and unreferences it; false when there is no program or it did not start.
bool launch(GAppInfo* program, const std::filesystem::path& path) {
    if (program == nullptr) return false;
    GFile* handed = g_file_new_for_path(path.c_str());
    GList* paths = g_list_append(nullptr, handed);
    GError* error = nullptr;
    const bool launched = g_app_info_launch(program, paths, nullptr, &error);
    if (error != nullptr) g_error_free(error);
    g_list_free(paths);
    g_object_unref(handed);
    g_object_unref(program);
    return launched;
}

class GioProgramLauncher final : public ProgramLauncher {
public:
    std::optional<QString> programFor(const std::filesystem::path& file) override {
        GAppInfo* program = defaultProgram(file);
        if (program == nullptr) return std::nullopt;
        const char* name = g_app_info_get_display_name(program);
        std::optional<QString> result;
        if (name != nullptr && *name != '\0') result = QString::fromUtf8(name);
        g_object_unref(program);
        return result;
    }

    bool open(const std::filesystem::path& file) override { return launch(defaultProgram(file), file); }
};

class GioFolderHandler final : public FolderHandler {
public:
    bool open(const std::filesystem::path& folder) override {
        return launch(g_app_info_get_default_for_type("inode/directory", FALSE), folder);
    }
};

}  // namespace

FolderHandler& FolderHandler::desktop() {
    static GioFolderHandler handler;
    return handler;
}

ProgramLauncher& ProgramLauncher::desktop() {
    static GioProgramLauncher launcher;
    return launcher;
}

}  // namespace cobaltmere::app
