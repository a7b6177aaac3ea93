// The release name: the version-control tag the program was built from.
#pragma once

#include <string>
#include <string_view>

namespace NS_CORE {

// The name keyword as stored in the program.
std::string_view rcsKeyword();

// The release name, computed once from rcsKeyword() ("tag_moorquell_1_1_final_0").
const std::string& releaseName();

// The rule of releaseName() for any keyword: "$Name: release_X $" gives X, "$Name: X $" gives X;
// anything else is reported and returned unchanged.
std::string releaseNameFromKeyword(std::string_view keyword);

// The same rule without the "release_" case.
std::string nameFromKeyword(std::string_view keyword);

// When the program was built, as dump names and the version text carry it.
inline constexpr const char* kBuildStamp = "191120-144957";

// The version the programs show (--version, dump names, dumps.log): the release name, "_" and
// the build stamp ("tag_moorquell_1_1_final_0_191120-144957").
std::string versionText();

}  // namespace NS_CORE
