#include "core_rcsname.h"

#include "core_assert.h"

namespace NS_CORE {

namespace {

// Expanded by the version-control system at check-out when keyword expansion is on; kept
// literally otherwise.
constexpr std::string_view kKeyword = "$Name: tag_moorquell_1_1_final_0 $";

constexpr std::string_view kNameMarker = "$Name: ";
constexpr std::string_view kReleaseMarker = "$Name: release_";
constexpr std::string_view kEnd = " $";

// The text between prefix and the closing " $"; false when the keyword is too short to hold
// both without them overlapping ("$Name: $").
bool between(std::string_view keyword, std::string_view prefix, std::string& out) {
    if (keyword.size() < prefix.size() + kEnd.size()) return false;
    if (!keyword.starts_with(prefix) || !keyword.ends_with(kEnd)) return false;
    out.assign(keyword.substr(prefix.size(), keyword.size() - prefix.size() - kEnd.size()));
    return true;
}

std::string unexpanded(std::string_view keyword) {
    const std::string whole(keyword);
    CHECKF(whole);
    return whole;
}

}  // namespace

std::string_view rcsKeyword() { return kKeyword; }

std::string nameFromKeyword(std::string_view keyword) {
    std::string name;
    if (between(keyword, kNameMarker, name)) return name;
    return unexpanded(keyword);
}

std::string releaseNameFromKeyword(std::string_view keyword) {
    std::string name;
    if (between(keyword, kReleaseMarker, name)) return name;
    return nameFromKeyword(keyword);
}

const std::string& releaseName() {
    static const std::string s_name = releaseNameFromKeyword(kKeyword);
    return s_name;
}

std::string versionText() { return releaseName() + "_" + kBuildStamp; }

}  // namespace NS_CORE
