// Windows path texts compared the way Windows names files: quotes and white space around a
// path ignored, separators and "." / ".." cleaned lexically, letter case ignored.
#pragma once

#include <string>
#include <string_view>

namespace autostart {

// Trims Unicode white space, strips double quotes from both ends, trims again; then turns
// "/" into "\" and cleans the path lexically, keeping its drive or UNC prefix. An empty
// text stays empty.
std::string normalisePath(std::string_view p);
// Equal after normalisePath, without regard to case (simple case folding).
bool samePath(std::string_view a, std::string_view b);
// The folder of a path (without its last element), normalised.
std::string folderOf(std::string_view path);
// A folder joined with a name, normalised.
std::string joinPath(std::string_view folder, std::string_view name);
// Whether the last element of the normalised folder is the install folder's name, in any case.
bool isInstallDir(std::string_view dir);

}  // namespace autostart
