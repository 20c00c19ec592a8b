// The application's own folders and a few small helpers several parts share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

class QImage;
class QWidget;

namespace ob {

// Files the application keeps (rule texts, library files), created on first use.
const std::filesystem::path& supportFolder();
// Files that can be fetched or built again (list and guide caches, logos, core caches).
const std::filesystem::path& cachesFolder();
// Read-only files shipped with the application (translation tables): the bundle's
// Contents/Resources, or Resources beside the program in a build tree.
const std::filesystem::path& resourcesFolder();

// Posted when memory runs short; the preview store drops its pictures.
inline constexpr std::string_view kNoMemoryWarning = "orbeline.noMemoryWarning";

// Raises a direct child of the container above its siblings; anything else is left alone.
void keepOnTop(QWidget& container, QWidget& view);

// The PNG encoding of an image, or nothing when it has no pixels or encoding fails.
std::optional<std::vector<uint8_t>> pngData(const QImage& image);

}  // namespace ob
