#include "vessmar_provenfile.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace NS_VESSMAR {

namespace {

bool isDottedAddress(const std::string& text) {
    in_addr parsed{};
    return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

std::string errnoText(int error) { return std::strerror(error); }

}  // namespace

bool ProvenFile::read(std::vector<Entry>& entries, std::string& why) {
    entries.clear();
    d_known = false;
    if (d_path.empty()) return true;
    std::ifstream in(d_path);
    if (!in) {
        if (errno == ENOENT) {
            d_written.clear();
            d_known = true;
            return true;
        }
        why = errnoText(errno);
        return false;
    }
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty()) continue;
        std::istringstream fields(line);
        Entry entry;
        std::string rest;
        if (!(fields >> entry.address >> entry.provenAtMs) || (fields >> rest) ||
            !isDottedAddress(entry.address) || entry.provenAtMs <= 0 ||
            entries.size() >= kMaxEntries) {
            entries.clear();
            why = "line " + std::to_string(number) + " is not an address and a time";
            return false;
        }
        entries.push_back(entry);
    }
    if (in.bad()) {
        entries.clear();
        why = "read error";
        return false;
    }
    d_written = entries;
    d_known = true;
    return true;
}

bool ProvenFile::needsWriting(const std::vector<Entry>& entries) const {
    if (!d_known || entries.size() != d_written.size()) return true;
    for (const Entry& entry : entries) {
        auto found = std::find_if(d_written.begin(), d_written.end(),
                                  [&](const Entry& w) { return w.address == entry.address; });
        if (found == d_written.end() || entry.provenAtMs - found->provenAtMs >= kRewriteAfterMs ||
            entry.provenAtMs < found->provenAtMs)
            return true;
    }
    return false;
}

bool ProvenFile::store(const std::vector<Entry>& entries, bool& written, std::string& why) {
    written = false;
    if (d_path.empty() || !needsWriting(entries)) return true;
    const std::string temporary = d_path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (!out) {
            why = errnoText(errno);
            return false;
        }
        for (const Entry& entry : entries) out << entry.address << ' ' << entry.provenAtMs << '\n';
        out.flush();
        if (!out) {
            why = "write error";
            out.close();
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), d_path.c_str()) != 0) {
        why = errnoText(errno);
        std::remove(temporary.c_str());
        return false;
    }
    d_written = entries;
    d_known = true;
    written = true;
    return true;
}

}  // namespace NS_VESSMAR
