#pragma once

#include <string>
#include <string_view>

namespace nz {

// A step of the disk build that ran out of blocks or of inodes, told in the budget's words by
// the builder.
struct ExtFilesystemOutOfRoom {
    bool inodes;
};

// libext2fs's words for one of its error codes (errcode_t). Its message table is added once for
// the whole program: com_err keeps its tables in a list without a lock.
std::string extFilesystemErrorText(long code);

// Nothing for 0; ExtFilesystemOutOfRoom for a failed allocation; otherwise throws
// VirtualMachineImageError "cannot WHAT in the disk image: ...".
void checkExtFilesystem(long code, const std::string& what);

// A path of the image ("usr/bin/env") for a message: paths can be long and hold anything but
// NUL, so only their start is shown.
std::string shownImagePath(std::string_view path);

}  // namespace nz
