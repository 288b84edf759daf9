#pragma once
// Paths, folders and the temporary folder. The file streams (including the read-ahead stream
// through which the EDF library reads its data records) are in uStream, re-exported here.
//
// Paths are byte strings with "/" as path delimiter. File attributes keep their usual bit
// values; on this system only the read-only bit has an effect (the owner's write permission),
// hidden means a name that begins with "." and system has no meaning.

#include "common/uStream.h"
#include "common/udRoot.h"
#include "common/udStr.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel::common {

// A folder could not be removed while a folder was emptied.
class EInOutError : public ERoot {
public:
    using ERoot::ERoot;
};

inline constexpr char PathDelim = '/';

inline constexpr int faReadOnly = 0x01;
inline constexpr int faHidden = 0x02;
inline constexpr int faSysFile = 0x04;
inline constexpr int faDirectory = 0x10;
inline constexpr int faArchive = 0x20;

// name alone when folder is empty, folder alone when name is empty, else folder with a
// trailing delimiter followed by name.
std::string JoinPath(std::string_view folder, std::string_view name);
// folder with exactly one trailing delimiter added when it has none (empty stays empty).
std::string IncludeTrailingPathDelimiter(std::string_view folder);

// The system's folder for temporary files (TMPDIR, else /tmp), with a trailing delimiter.
std::string TempPath();
// TempPath joined with a newly generated GUID in its braced text form
// ("{0F8FAD5B-D9CB-469F-A165-70867728950E}"), generated again while an entry of that name
// exists. The folder is not created.
std::string UniqueTempFolderName();
// A new random GUID in its braced text form.
std::string NewGuidText();

// Whether the file-name part of path can be created as a file: tried in a fresh temporary
// folder that is removed again. The folder part is not looked at, so an empty name or one
// ending in a delimiter is invalid and a name in a missing folder is valid. Where no temporary
// folder can be made (a read-only TMPDIR), a name is valid when it is no longer than the
// system allows and neither "." nor "..".
bool IsValidFileName(std::string_view path);

// Size in bytes of the file, -1 when it does not exist, is no regular file or cannot be
// examined.
std::int64_t FileSize64(std::string_view fileName);

// Removes the attributes (faReadOnly: gives the owner write permission) from every entry that
// matches the mask ("folder/pattern", the pattern with * and ?). Returns whether every change
// succeeded.
bool ClearAttributes(std::string_view fileMask, int attributes);

// Deletes the plain files that match the mask (symbolic links count as files and are removed,
// never followed), in directory order; after the first failure deletes no more. Returns
// whether all were deleted.
[[nodiscard]] bool DeleteFiles(std::string_view fileMask);

// Empties folder: with any flag set first clears those attributes of all entries; deletes all
// files; then empties and removes each subfolder whose name does not begin with ".". Returns
// whether everything succeeded. After a failure no further files are deleted, but each
// subfolder walked is still removed, and one that cannot be removed throws EInOutError.
// Symbolic links to folders are removed as links; what they point to is never touched.
[[nodiscard]] bool EmptyFolder(std::string_view folder, bool clearReadOnly, bool clearHidden,
                               bool clearSystem);

// EmptyFolder with all flags, then removes the folder itself. False on any failure (also when
// EmptyFolder throws).
[[nodiscard]] bool DeleteFolder(std::string_view folder);

} // namespace kestrel::common
