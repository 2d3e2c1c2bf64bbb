// The folder and the last name of a path, as the companion commands need
// them to make a file beside another one and to sync the folder's entry.
#ifndef LAYERGROUP_PATH_PARTS_H
#define LAYERGROUP_PATH_PARTS_H

#include <string>

// The folder of path: all before its last '/', "/" for a name in the root,
// "." for a name without a folder. Only the text is looked at.
std::string folderOf(const std::string& path);
// The last name of path: all after its last '/', the whole path without one.
std::string baseOf(const std::string& path);

#endif
