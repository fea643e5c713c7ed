/*
 * Recognises and removes the hidden work files that a killed replace left beside pictures. A
 * replace names its new version with work_file_prefix and work_file_tag: the folder, a dot, the
 * picture name's leading bytes, the marker, then a ten-letter tag digested from the picture's name
 * and the new bytes, then six random letters. remove_leftover_work_files groups the pictures by
 * real folder, and sweep_folder lists each folder, keeps the names of that shape, reads each one,
 * and unlinks it only when its tag matches its own bytes and a picture beside it.
 */
#include "leftover_work_files.h"
#include "file_io.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string work_marker = ".quarn-";
// Ten tag letters and six random ones make the sixteen after the marker.
constexpr size_t tag_letters = 10;
constexpr size_t random_letters = 6;
const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// sizeof counts the terminating zero, so 63 means exactly 62 usable letters and digits.
static_assert(sizeof(letters) == 63, "62 letters and digits");

// A 64-bit digest over bytes fed in any pieces: not for secrecy, only so that
// no other program's file matches by chance. Words are read little-endian,
// so a leftover is recognised on any machine.
class digest {
public:
    explicit digest(uint64_t seed) : h_(seed) {}

    void add(const uint8_t* p, size_t n)
    {
        length_ += n;
        // Finishes a partly filled word first, so bytes split across several add calls digest as
        // they would in one call. For example, with fill_ 5 and 10 bytes added, 3 complete the
        // word, no full word follows, and 7 go to the tail.
        while (n > 0 && fill_ > 0 && fill_ < 8) {
            tail_[fill_++] = *p++;
            --n;
        }
        if (fill_ == 8) {
            mix(word(tail_));
            fill_ = 0;
        }
        for (; n >= 8; p += 8, n -= 8)
            mix(word(p));
        while (n > 0) {
            tail_[fill_++] = *p++;
            --n;
        }
    }

    uint64_t finish()
    {
        // The zero-padded last word is mixed even when empty, and the length follows it, so "ab"
        // and "ab" plus a zero byte still digest differently.
        uint8_t last[8] = {};
        std::memcpy(last, tail_, fill_);
        mix(word(last));
        mix(length_);
        // The final avalanche of splitmix64.
        uint64_t z = h_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

private:
    static uint64_t word(const uint8_t* p)
    {
        uint64_t w = 0;
        // p[0] ends up as the lowest byte, whatever the machine's byte order.
        for (int i = 7; i >= 0; --i)
            w = (w << 8) | p[i];
        return w;
    }
    void mix(uint64_t w)
    {
        h_ = (h_ ^ w) * 0x9E3779B97F4A7C15ull;
        h_ ^= h_ >> 32;
    }

    uint64_t h_;
    uint64_t length_ = 0;
    uint8_t tail_[8] = {};
    size_t fill_ = 0;
};

uint64_t name_digest(const std::string& picture_name)
{
    // The name digest has a seed of its own, distinct from bytes_seed.
    digest d(0x71756172'6E206E6Dull);
    d.add(reinterpret_cast<const uint8_t*>(picture_name.data()), picture_name.size());
    return d.finish();
}

constexpr uint64_t bytes_seed = 0x71756172'6E207762ull;

std::string tag_of(uint64_t name, uint64_t bytes)
{
    digest d(name);
    uint8_t b[8];
    // The bytes digest goes in little-endian, so a tag computed on one machine matches on another.
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<uint8_t>(bytes >> (8 * i));
    d.add(b, sizeof b);
    uint64_t v = d.finish();
    std::string tag;
    // Base-62 digits, lowest first; ten of them use only part of the 64-bit value.
    for (size_t i = 0; i < tag_letters; ++i, v /= 62)
        tag += letters[v % 62];
    return tag;
}

bool letter_or_digit(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};

// Digest of the whole regular file open at fd; false when it cannot be read
// to its end.
bool digest_of_file(int fd, uint64_t size, uint64_t* out)
{
    digest d(bytes_seed);
    // When the buffer cannot be allocated, the file counts as unreadable and stays.
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[65536]);
    if (!buf)
        return false;
    uint64_t got = 0;
    for (;;) {
        const ssize_t r = read(fd, buf.get(), 65536);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            break;
        d.add(buf.get(), static_cast<size_t>(r));
        got += static_cast<uint64_t>(r);
    }
    *out = d.finish();
    // A file that grew or shrank while it was read does not count as whole.
    return got == size;
}

// Picture names of one folder, by the part of them a work file's name keeps.
using names_by_key = std::multimap<std::string, std::string>;

// Removes, in one folder, the work files of the given pictures that prove to
// be complete new versions: a regular file with one link, named for a picture
// that stands beside it with the same owner, whose tag matches its bytes.
size_t sweep_folder(const std::string& folder, const names_by_key& pictures)
{
    std::unique_ptr<DIR, dir_closer> dir(opendir(folder.c_str()));
    if (!dir)
        return 0;
    const int dfd = dirfd(dir.get());
    // 7 marker bytes plus 10 plus 6 gives a suffix of 23; the marker must start exactly that far
    // from the end.
    const size_t suffix = work_marker.size() + tag_letters + random_letters;
    std::vector<std::string> found;
    while (const dirent* e = readdir(dir.get())) {
        const std::string n = e->d_name;
        // At least 2 bytes more: the leading dot and one byte of the picture's name.
        if (n.size() < 2 + suffix || n[0] != '.' || n.compare(n.size() - suffix, work_marker.size(), work_marker) != 0)
            continue;
        bool letters_only = true;
        for (size_t i = n.size() - tag_letters - random_letters; i < n.size(); ++i)
            letters_only = letters_only && letter_or_digit(n[i]);
        // The key is whatever lies between the leading dot and the marker.
        if (letters_only && pictures.count(n.substr(1, n.size() - suffix - 1)) > 0)
            found.push_back(n);
    }
    size_t removed = 0;
    for (const std::string& n : found) {
        const int fd = openat(dfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st;
        uint64_t bytes = 0;
        // A file with a second hard link, or larger than UINT32_MAX bytes, is never removed.
        const bool whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                           static_cast<uint64_t>(st.st_size) <= UINT32_MAX &&
                           digest_of_file(fd, static_cast<uint64_t>(st.st_size), &bytes);
        close(fd);
        if (!whole)
            continue;
        const std::string tag = n.substr(n.size() - tag_letters - random_letters, tag_letters);
        const auto range = pictures.equal_range(n.substr(1, n.size() - suffix - 1));
        bool ours = false;
        // Several pictures can share one truncated key, so each is tried until one matches.
        for (auto it = range.first; it != range.second && !ours; ++it) {
            struct stat picture;
            ours = fstatat(dfd, it->second.c_str(), &picture, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISREG(picture.st_mode) && picture.st_dev == st.st_dev && picture.st_uid == st.st_uid &&
                   tag_of(name_digest(it->second), bytes) == tag;
        }
        // The very file that was read, not one renamed into its place since.
        struct stat now;
        // The name is looked up again and must still be the inode that was read before it is
        // unlinked.
        if (ours && fstatat(dfd, n.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino && unlinkat(dfd, n.c_str(), 0) == 0)
            ++removed;
    }
    return removed;
}

}  // namespace

std::string work_file_prefix(const std::string& target)
{
    return folder_of(target) + "/." + name_of(target).substr(0, work_file_name_bytes) + work_marker;
}

std::string work_file_tag(const std::string& picture_name, const void* data, size_t size)
{
    digest d(bytes_seed);
    d.add(static_cast<const uint8_t*>(data), size);
    return tag_of(name_digest(picture_name), d.finish());
}

size_t remove_leftover_work_files(const std::vector<std::string>& pictures)
{
    std::map<std::string, names_by_key> folders;
    std::map<std::string, std::string> real_folders;
    for (const std::string& path : pictures) {
        const std::string target = replace_target(path);
        if (target.empty())
            continue;
        const std::string folder = folder_of(target);
        auto real = real_folders.find(folder);
        // realpath is asked once per folder spelling; a folder it cannot resolve is cached as
        // empty and skipped.
        if (real == real_folders.end()) {
            char* r = realpath(folder.c_str(), nullptr);
            real = real_folders.emplace(folder, r ? std::string(r) : std::string()).first;
            free(r);
        }
        if (real->second.empty())
            continue;
        const std::string name = name_of(target);
        // The key is truncated exactly as work_file_prefix truncates the name.
        folders[real->second].emplace(name.substr(0, work_file_name_bytes), name);
    }
    size_t removed = 0;
    // Folders are keyed by their real path, so two spellings of one folder are swept only once.
    for (const auto& f : folders)
        removed += sweep_folder(f.first, f.second);
    return removed;
}
