/*
 * Finds the application's folders and offers two small Qt helpers. The support and caches paths
 * come from the platform store once and are kept for the life of the process, while the resources
 * folder is looked for next to the running program.
 */
#include "bridge/Folders.h"

#include <QBuffer>
#include <QImage>
#include <QWidget>
#include <system_error>
#include <unistd.h>

#include "platform/store/Folders.h"

namespace ob {

namespace {

// /proc/self/exe names the running program on Linux; when it cannot be read the working directory
// is used, and if that also fails the path is empty.
std::filesystem::path programFolder() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::current_path(error) : program.parent_path();
}

}  // namespace

const std::filesystem::path& supportFolder() {
    // A function-local static is built on first call only, and C++ makes that first build happen
    // once even across threads.
    static const std::filesystem::path folder = plat::folders::support();
    return folder;
}

const std::filesystem::path& cachesFolder() {
    static const std::filesystem::path folder = plat::folders::caches();
    return folder;
}

const std::filesystem::path& resourcesFolder() {
    static const std::filesystem::path folder = [] {
        const std::filesystem::path program = programFolder();
        std::error_code error;
        // A bundle keeps Resources next to the program's folder (Contents/MacOS beside
        // Contents/Resources); a build tree keeps it inside. When neither exists, the inner path
        // is returned anyway.
        for (const auto& candidate : {program.parent_path() / "Resources", program / "Resources"}) {
            if (std::filesystem::is_directory(candidate, error)) return candidate;
        }
        return program / "Resources";
    }();
    return folder;
}

void keepOnTop(QWidget& container, QWidget& view) {
    if (view.parentWidget() != &container) return;
    const QList<QWidget*> children = container.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    // The last direct child is the topmost, so raise is skipped when the view is already there.
    if (!children.isEmpty() && children.last() == &view) return;
    view.raise();
}

std::optional<std::vector<uint8_t>> pngData(const QImage& image) {
    if (image.isNull()) return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return std::nullopt;
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace ob
