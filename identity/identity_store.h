// The identity store file and the folder helpers it needs.
//
// The file Global.db keeps the machine identifier between runs, in the folder
// "\Tarvo\Common" under the common application-data folder, or under the user's own
// one when the common one cannot be used. It is one record, integers little-endian:
//
//   version 2 (written; 52 bytes)         version 1 (read only; at least 20 bytes)
//    0  4  version, 2                       0  4  version, 1
//    4 16  machine identifier               4 16  machine identifier
//   20 16  MD5 of the adapter text
//   36 16  MD5 of the disk serial text at its full length; 16 zeros when it is empty
//
// Bytes after the record are ignored. The stored identifier is accepted while one of
// the two digests still matches, so that replacing the adapter or the disk keeps it.
// The reads and writes are members of the generator (id_generator.h). A reader
// shares the file for reading only; a record is written to a temporary file in the
// same folder that then replaces Global.db in one step, so a crash or a full disk
// never leaves a partial record in place of a good one.
//
// The common folder is one that other local users may write to, so a junction or
// symbolic link on "Tarvo", "Tarvo\Common" or Global.db there is refused: the store
// then lives in the per-user folder, as when the common one cannot be opened.
//
// Paths are wide texts in Windows notation. The functions ask platform::Facts() and
// are safe to call from any thread; the store's own serialisation is the generator's.
#ifndef TARVO_IDENTITY_IDENTITY_STORE_H_
#define TARVO_IDENTITY_IDENTITY_STORE_H_

#include <cstddef>
#include <string>

namespace tarvo {

inline constexpr std::size_t kStoreRecordBytes = 52;

// The path of Global.db under the per-user (`per_user`) or the common application-data
// folder; "\Tarvo\Common" is created there when it is missing. Empty when the special
// folder is unknown, or, for the common folder, when a reparse point sits on "Tarvo",
// "Tarvo\Common" or Global.db: every open of an empty path fails.
std::wstring GetStorePath(bool per_user);

// True when `path` names an existing directory (a root such as "C:\" or "C:" too).
bool IsDirectory(const std::wstring& path);

// Creates each missing directory along `path`, whose root ("C:\", or "\" without a
// drive) must exist. True when all of them exist afterwards; false for an empty path,
// a missing root, a directory part longer than 255 characters, or a directory that
// could not be made (those before it stay).
bool CreateDirectoryTree(const std::wstring& path);

// True when an entry by that name exists.
bool FileExists(const std::wstring& path);

}  // namespace tarvo

#endif  // TARVO_IDENTITY_IDENTITY_STORE_H_
