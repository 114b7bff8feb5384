// Names in configured paths, where "/" and "\" both separate folders.
#pragma once

#include <string>

namespace va {

// The file-name part of a path.
std::string FileNamePart(const std::string& path);

// The path with its extension (from the last dot of the file name) replaced by
// extension; appended when the name has no dot.
std::string ChangeFileExt(const std::string& path, const std::string& extension);

// folder + "/" + name; no second separator when folder already ends with one.
std::string JoinPath(const std::string& folder, const std::string& name);

// The last name of a folder path, separators at its end ignored ("/srv/Scans/" gives
// "Scans").
std::string FolderNamePart(const std::string& folder);

// Whether the path names a folder: it ends with "/" or "\".
bool IsFolderEntry(const std::string& path);

}  // namespace va
