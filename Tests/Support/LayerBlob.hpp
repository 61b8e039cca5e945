#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

struct archive;

namespace nz::test {

// "sha256:" and the file's digest in hex.
std::string fileDigest(const std::filesystem::path& path);

// Writes a layer blob entry by entry (pax, gzip-compressed), so a test can give it what no
// directory on disk can hold: ".wh.." names, thousands of levels, gigabytes of zeros.
class LayerBlob {
public:
    explicit LayerBlob(std::filesystem::path path);
    ~LayerBlob();
    LayerBlob(const LayerBlob&) = delete;
    LayerBlob& operator=(const LayerBlob&) = delete;

    // What the next entry carries besides its path, type and contents.
    struct Details {
        unsigned mode = 0;  // 0: the entry's usual mode
        unsigned userID = 0;
        std::int64_t seconds = 0;
        long nanoseconds = 0;
        std::vector<std::pair<std::string, std::string>> attributes = {};
    };
    LayerBlob& next(Details details);

    LayerBlob& directory(const std::string& path);
    LayerBlob& whiteout(const std::string& path);
    LayerBlob& file(const std::string& path, const std::string& contents);
    LayerBlob& symbolicLink(const std::string& path, const std::string& target);
    LayerBlob& hardLink(const std::string& path, const std::string& target);
    // A sparse file of one-byte regions ("x"), one every spacing bytes.
    LayerBlob& sparse(const std::string& path, std::uint64_t regions, std::uint64_t spacing);
    // A file of that many zero bytes, streamed: the blob stays small whatever the size.
    LayerBlob& zeros(const std::string& path, std::uint64_t size);
    // Closes the blob and answers its digest ("sha256:...").
    std::string finish();

private:
    LayerBlob& add(const std::string& path, unsigned type, unsigned mode, const std::string& contents);
    struct Links {
        std::string symbolicLink;
        std::string hardLink;
    };
    void header(const std::string& path, unsigned type, unsigned mode, std::uint64_t size, const Links& links = {});

    std::filesystem::path path_;
    struct archive* archive_;
    Details next_;
};

}  // namespace nz::test
