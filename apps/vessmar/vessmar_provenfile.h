// The addresses from which the pinned peer proved itself, with the time of each one's latest
// proof, kept in a small file so that a restart (the supervisor's, after a crash) keeps the
// peer's precedence. The first line names the key the proofs were made under ("key " and the
// pinned fingerprint): a proof counts only under the key that made it. Then one line per
// address: the dotted address and the proof's wall-clock time in ms since 1970. Written whole
// to a temporary file beside it, synced and renamed over it, so that a reader never finds half
// a file. The work folder may be another account's: the file is read and written only as a
// small regular file, never through a link, never waiting on a pipe (NS_UTL::SafeFile); and it
// is read only while it and the folder are the running account's alone, since whoever can write
// it chooses the proven addresses (the key line is no secret).
// Neither reading nor writing changes anything else: a file that cannot be used is a reason
// for one log line (the caller's), never a stop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace NS_VESSMAR {

class ProvenFile {
public:
    // The file's name in the installation's work folder.
    static constexpr const char* kFileName = "proven_addresses.txt";
    // A proof this much later than the one written is written again (the set changing always
    // is): a peer that links up often costs no write each time.
    static constexpr std::int64_t kRewriteAfterMs = 60000;
    // Lines read at most; the bridge keeps a handful.
    static constexpr std::size_t kMaxEntries = 16;
    // A proof dated more than this ahead of the wall clock is not believed (a clock that was
    // wrong once would otherwise keep it proven across every restart).
    static constexpr std::int64_t kMaxAheadMs = 5 * 60000;
    // A longer file is no file of ours (a key line and kMaxEntries lines fit many times).
    static constexpr std::size_t kMaxBytes = 4096;

    struct Entry {
        std::string address;
        std::int64_t provenAtMs = 0;  // wall clock, ms since 1970
        bool operator==(const Entry&) const = default;
    };

    // No path: nothing is read or written.
    explicit ProvenFile(std::string path) : d_path(std::move(path)) {}
    const std::string& path() const { return d_path; }

    // The entries of the file and the key they were proven under (empty: a file without a
    // key line, as earlier versions wrote it); a missing file is an empty one (a first start).
    // False, with the reason, when it cannot be read, is not the running account's alone
    // (NS_UTL::SafeFile::ownReason) or holds anything else than such lines: nothing of it is
    // used then.
    bool read(std::vector<Entry>& entries, std::string& key, std::string& why);
    // Writes the entries proven under key unless they are what was written last (same key,
    // same addresses, no proof kRewriteAfterMs later); sets written. False, with the reason,
    // when it failed.
    bool store(const std::vector<Entry>& entries, const std::string& key, bool& written,
               std::string& why);

private:
    bool needsWriting(const std::vector<Entry>& entries, const std::string& key) const;

    std::string d_path;
    std::vector<Entry> d_written;
    std::string d_written_key;
    bool d_known = false;  // d_written is what the file holds
};

}  // namespace NS_VESSMAR
