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

}  // namespace NS_CORE
