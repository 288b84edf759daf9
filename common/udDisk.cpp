/*
 * Joins and splits paths, makes temporary names and lists, measures and deletes entries through
 * POSIX calls. Work on a mask runs through ListMatching, which splits off the folder, reads it and
 * filters the names; ClearAttributes and DeleteFiles then act on that finished list, so changes in
 * the folder cannot disturb the reading. DeleteFolder builds on EmptyFolder, which clears
 * attributes first, deletes files next and only then goes down into subfolders, because rmdir
 * takes nothing but an empty folder. Entries are examined with lstat, so a link is handled as
 * itself and not as its target.
 */
#include "common/udDisk.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fnmatch.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrel::common {

namespace {

// One directory entry. Path is the name joined to the folder as given, so it is relative when the
// folder is relative.
struct TEntry {
    std::string Name;
    std::string Path;
    bool IsFolder = false; // a real folder, not a link to one
};

// The entries of folder in directory order ("." and ".." left out). Returns false when the
// folder cannot be read.
bool ListFolder(const std::string& folder, std::vector<TEntry>& entries) {
    entries.clear();
    // An empty folder means the current one, but the entry paths are still joined to the empty
    // text and so come out as bare names.
    const std::string path = folder.empty() ? std::string(".") : folder;
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return false;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        TEntry entry;
        entry.Name = name;
        entry.Path = JoinPath(folder, name);
        struct stat st {};
        // When lstat fails, for instance because the entry has just vanished, the entry counts as
        // no folder and is kept in the list.
        entry.IsFolder = lstat(entry.Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        entries.push_back(std::move(entry));
    }
    closedir(dir);
    return true;
}

void SplitMask(std::string_view mask, std::string& folder, std::string& pattern) {
    const std::size_t slash = mask.find_last_of(PathDelim);
    if (slash == std::string_view::npos) {
        folder.clear();
        pattern = std::string(mask);
    } else {
        folder = std::string(mask.substr(0, slash == 0 ? 1 : slash));
        pattern = std::string(mask.substr(slash + 1));
    }
}

bool Matches(const std::string& pattern, const std::string& name) {
    // Without FNM_PERIOD a leading dot is nothing special, so "*" matches hidden names such as
    // ".cache" too. Deleting by "*" relies on this.
    return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

// The entries of the folder of fileMask whose names match its pattern, in directory order.
// Returns false when the folder cannot be read.
bool ListMatching(std::string_view fileMask, std::vector<TEntry>& matches) {
    std::string folder;
    std::string pattern;
    SplitMask(fileMask, folder, pattern);
    std::vector<TEntry> entries;
    matches.clear();
    if (!ListFolder(folder, entries))
        return false;
    for (auto& entry : entries)
        if (Matches(pattern, entry.Name))
            matches.push_back(std::move(entry));
    return true;
}

bool ClearEntryAttributes(const std::string& path, int attributes) {
    // Only the read-only bit leads to a change; the other attribute bits count as cleared at once.
    if (!(attributes & faReadOnly))
        return true;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode))
        return true; // links have no permissions of their own
    if (st.st_mode & S_IWUSR)
        return true;
    // The mask keeps the permission, set-id and sticky bits and drops the file type: mode 0444
    // becomes 0644.
    return chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0;
}

} // namespace

std::string JoinPath(std::string_view folder, std::string_view name) {
    if (folder.empty())
        return std::string(name);
    if (name.empty())
        return std::string(folder);
    std::string result = IncludeTrailingPathDelimiter(folder);
    result += name;
    return result;
}

std::string IncludeTrailingPathDelimiter(std::string_view folder) {
    std::string result(folder);
    if (!result.empty() && result.back() != PathDelim)
        result += PathDelim;
    return result;
}

std::string TempPath() {
    std::error_code ec;
    std::string path = std::filesystem::temp_directory_path(ec).string();
    if (ec || path.empty())
        path = "/tmp";
    return IncludeTrailingPathDelimiter(path);
}

std::string NewGuidText() {
    // Each thread seeds its own engine on first use, so no lock is needed and the random device is
    // not read for each GUID.
    static thread_local std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    std::array<unsigned char, 16> bytes{};
    // Two draws of 64 bits fill the 16 bytes.
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        const std::uint64_t r = engine();
        std::memcpy(bytes.data() + i, &r, 8);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text = "{";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 38
        // characters with dashes and braces.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0x0F];
    }
    text += '}';
    return text;
}

std::string UniqueTempFolderName() {
    const std::string temp = TempPath();
    for (;;) {
        std::string name = JoinPath(temp, NewGuidText());
        struct stat st {};
        // Only ENOENT proves the name free. Because lstat does not follow links, a dangling link
        // also counts as taken.
        if (lstat(name.c_str(), &st) != 0 && errno == ENOENT)
            return name;
    }
}

bool IsValidFileName(std::string_view path) {
    const std::size_t slash = path.find_last_of(PathDelim);
    const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    // A NUL would end the name early in open, and a shorter name than the given one would be
    // tried.
    if (name.empty() || name.find('\0') != std::string::npos)
        return false;
    const std::string folder = UniqueTempFolderName();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        // No temporary folder to try the name in (a read-only or missing TMPDIR): the rules
        // every Linux file system applies to a name stand in for the trial.
        return name.size() <= NAME_MAX && name != "." && name != "..";
    }
    bool valid = false;
    const std::string file = JoinPath(folder, name);
    // O_EXCL makes the call succeed only when it creates the file itself, so "." and ".." fail as
    // existing entries. The result is settled here; whether the clean-up works does not change it.
    const int fd = open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        valid = true;
        close(fd);
    }
    (void)DeleteFolder(folder);
    return valid;
}

std::int64_t FileSize64(std::string_view fileName) {
    const std::string name(fileName);
    if (name.empty() || name.find('\0') != std::string::npos)
        return -1;
    struct stat st {};
    // Follows links, so a link to a regular file gives the size of its target.
    if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<std::int64_t>(st.st_size);
}

bool ClearAttributes(std::string_view fileMask, int attributes) {
    std::vector<TEntry> entries;
    if (!ListMatching(fileMask, entries))
        return false;
    bool ok = true;
    // The call stands before "&& ok" so that every entry is still tried after one has failed.
    for (const auto& entry : entries)
        ok = ClearEntryAttributes(entry.Path, attributes) && ok;
    return ok;
}

bool DeleteFiles(std::string_view fileMask) {
    std::vector<TEntry> entries;
    if (!ListMatching(fileMask, entries))
        return false;
    for (const auto& entry : entries) {
        // Folders are passed over without counting as a failure; EmptyFolder deals with them
        // afterwards.
        if (entry.IsFolder)
            continue;
        if (unlink(entry.Path.c_str()) != 0)
            return false;
    }
    return true;
}

// Calls itself for subfolders. Attributes are cleared before anything is deleted, since a folder
// without owner write permission refuses the removal of its entries.
bool EmptyFolder(std::string_view folderText, bool clearReadOnly, bool clearHidden,
                 bool clearSystem) {
    const std::string folder(folderText);
    if (clearReadOnly || clearHidden || clearSystem) {
        int attributes = faDirectory;
        if (clearReadOnly)
            attributes |= faReadOnly;
        if (clearHidden)
            attributes |= faHidden;
        if (clearSystem)
            attributes |= faSysFile;
        (void)ClearAttributes(JoinPath(folder, "*"), attributes);
        // Deleting entries needs write permission on the folder itself.
        if (clearReadOnly)
            (void)ClearEntryAttributes(folder, faReadOnly);
    }
    bool ok = DeleteFiles(JoinPath(folder, "*"));
    // Listed anew after the deletion, so what remains is the subfolders and any file that could
    // not be deleted.
    std::vector<TEntry> entries;
    if (!ListFolder(folder, entries))
        return false;
    for (const auto& entry : entries) {
        // A hidden subfolder is left in place without making the result false, but the folder
        // holding it is then not empty and its own removal fails.
        if (!entry.IsFolder || entry.Name[0] == '.')
            continue;
        // After a failure the subfolder is no longer emptied, only removed, so one that still
        // holds entries ends in the exception below.
        if (ok)
            ok = EmptyFolder(entry.Path, clearReadOnly, clearHidden, clearSystem);
        if (rmdir(entry.Path.c_str()) != 0)
            throw EInOutError("Cannot remove folder \"" + entry.Path + "\": " + ErrorText(errno));
    }
    return ok;
}

bool DeleteFolder(std::string_view folderText) {
    const std::string folder(folderText);
    // EInOutError derives from ERoot, so a subfolder that resists removal ends here as false.
    try {
        bool ok = EmptyFolder(folder, true, true, true);
        // The removal is attempted even when emptying failed, but an earlier failure still makes
        // the result false.
        ok = ClearEntryAttributes(folder, faReadOnly) && ok;
        return rmdir(folder.c_str()) == 0 && ok;
    } catch (const ERoot&) {
        return false;
    }
}

} // namespace kestrel::common
