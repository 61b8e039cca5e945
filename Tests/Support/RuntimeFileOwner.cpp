#include "RuntimeFileOwner.hpp"

#include <stdexcept>
#include <string>
#include <system_error>

#include <sys/fsuid.h>
#include <unistd.h>

namespace nz::test {

namespace {

// An id that no system account uses, so nothing else on the machine owns these files.
constexpr std::uint32_t substituteID = 48879;

void changeOwner(const std::filesystem::path& path, std::uint32_t user, std::uint32_t group) {
    if (::lchown(path.c_str(), user, group) != 0) {
        throw std::system_error(errno, std::generic_category(), "lchown " + path.string());
    }
}

}  // namespace

RuntimeFileOwner::RuntimeFileOwner(const std::filesystem::path& root)
    : userID_(::getuid()), groupID_(::getgid()), switches_(::geteuid() == 0) {
    if (!switches_) return;
    userID_ = substituteID;
    groupID_ = substituteID;
    adopt(root);
}

void RuntimeFileOwner::adopt(const std::filesystem::path& path) const {
    if (!switches_) return;
    changeOwner(path, userID_, groupID_);
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        changeOwner(entry.path(), userID_, groupID_);
    }
}

RuntimeFileOwner::Switch::Switch(const RuntimeFileOwner& owner) : active_(owner.switches_) {
    if (!active_) return;
    ::setfsgid(owner.groupID_);
    ::setfsuid(owner.userID_);
    // setfsuid answers the previous id; asking again with an invalid id reads the current one.
    if (static_cast<std::uint32_t>(::setfsuid(static_cast<uid_t>(-1))) != owner.userID_) {
        restore();
        throw std::runtime_error("the file-system user id could not be switched");
    }
}

RuntimeFileOwner::Switch::~Switch() {
    if (active_) restore();
}

void RuntimeFileOwner::Switch::restore() {
    ::setfsuid(::geteuid());
    ::setfsgid(::getegid());
}

}  // namespace nz::test
