/*
 * Reads and rewrites the proven-addresses file through NS_UTL::SafeFile, remembering what was last
 * read or written so that store can skip a write that would change nothing. read accepts an
 * optional key line followed by address-and-time lines, and rejects the whole file on any bad
 * line. A successful read or write sets d_written, d_written_key and d_known, which needsWriting
 * compares against. A failed read leaves d_known false, so the next store writes.
 */
#include "vessmar_provenfile.h"

#include <arpa/inet.h>

#include <algorithm>
#include <sstream>

#include "utl_safefile.h"

namespace NS_VESSMAR {

namespace {

// inet_pton returns 1 only for a valid IPv4 dotted address; IPv6 text is rejected.
bool isDottedAddress(const std::string& text) {
    in_addr parsed{};
    return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

constexpr const char* kKeyWord = "key";

}  // namespace

bool ProvenFile::read(std::vector<Entry>& entries, std::string& key, std::string& why) {
    entries.clear();
    key.clear();
    // Cleared up front so that any failing return leaves nothing cached and forces the next store
    // to write.
    d_known = false;
    if (d_path.empty()) return true;
    using NS_UTL::SafeFile;
    bool missing = false;
    // The file lies in the work folder itself, whose name is the installation's. What the file
    // says decides who is the peer: it counts only while no other account could have written
    // it, nor replaced it in its folder.
    const SafeFile::Fd folder = SafeFile::openFolderAsIs(SafeFile::folderOf(d_path), why, &missing);
    std::string content;
    // missing is passed to both calls; when either reports it, the file reads as empty, and any
    // other failure returns false with why set.
    if (folder && SafeFile::readOwnAt(folder.get(), SafeFile::nameOf(d_path), kMaxBytes, content,
                                      missing, why)) {
        // Clears any missing flag the folder call left, so a successfully read file is parsed.
        missing = false;
    } else if (!missing) {
        return false;
    }
    // Caches an empty, keyless file, so storing no entries with no key writes nothing.
    if (missing) {
        d_written.clear();
        d_written_key.clear();
        d_known = true;
        return true;
    }
    std::istringstream in(content);
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Empty lines are skipped but still counted, so the line number in why matches the file.
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string first;
        std::string rest;
        fields >> first;
        if (number == 1 && first == kKeyWord) {
            if ((fields >> key) && !(fields >> rest)) continue;
            key.clear();
            why = "line 1 is not a key";
            return false;
        }
        Entry entry;
        entry.address = first;
        // Each line must be exactly a dotted address and a positive time. A seventeenth entry
        // fails the whole file rather than being dropped.
        if (!(fields >> entry.provenAtMs) || (fields >> rest) || !isDottedAddress(entry.address) ||
            entry.provenAtMs <= 0 || entries.size() >= kMaxEntries) {
            entries.clear();
            key.clear();
            why = "line " + std::to_string(number) + " is not an address and a time";
            return false;
        }
        entries.push_back(entry);
    }
    d_written = entries;
    d_written_key = key;
    d_known = true;
    return true;
}

bool ProvenFile::needsWriting(const std::vector<Entry>& entries, const std::string& key) const {
    // Unknown file content, a changed key or a changed count always forces a write.
    if (!d_known || key != d_written_key || entries.size() != d_written.size()) return true;
    for (const Entry& entry : entries) {
        auto found = std::find_if(d_written.begin(), d_written.end(),
                                  [&](const Entry& w) { return w.address == entry.address; });
        // Example: written at 100000, a proof at 159999 skips the write, while one at 160000, or
        // one earlier than 100000, or a new address, forces it.
        if (found == d_written.end() || entry.provenAtMs - found->provenAtMs >= kRewriteAfterMs ||
            entry.provenAtMs < found->provenAtMs)
            return true;
    }
    return false;
}

bool ProvenFile::store(const std::vector<Entry>& entries, const std::string& key, bool& written,
                       std::string& why) {
    written = false;
    // No path, or nothing new to write, is success with written left false.
    if (d_path.empty() || !needsWriting(entries, key)) return true;
    std::string content;
    // An empty key writes no key line, which read accepts as a keyless file.
    if (!key.empty()) content = std::string(kKeyWord) + " " + key + "\n";
    for (const Entry& entry : entries)
        content += entry.address + " " + std::to_string(entry.provenAtMs) + "\n";
    using NS_UTL::SafeFile;
    const SafeFile::Fd folder = SafeFile::openFolderAsIs(SafeFile::folderOf(d_path), why);
    // On failure the cache stays as it was, so the same entries are tried again on the next store.
    if (!folder || !SafeFile::replaceAt(folder.get(), SafeFile::nameOf(d_path), content, why))
        return false;
    d_written = entries;
    d_written_key = key;
    d_known = true;
    written = true;
    return true;
}

}  // namespace NS_VESSMAR
