#pragma once
// The text of office documents (ZIP archives of XML parts: word-processor, spreadsheet
// and presentation files, e-books), read from the central directory with every offset
// checked in 64 bits and every inflation capped, so a damaged or hostile archive can
// neither read out of bounds nor inflate without end.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qv {

struct OfficeLimits {
  std::uint64_t max_file = 256ull << 20;      // larger documents are not examined
  std::uint64_t max_entry = 64ull << 20;      // an XML part inflating past this is skipped
  std::uint64_t max_total = 512ull << 20;     // the inflation of one document stops here
  std::uint32_t max_entries = 4096;
};

// The XML markup reduced to its text: tags dropped, a line break after each paragraph or
// line-break tag, everything else (entities included) unchanged.
std::string office_xml_to_text(std::string_view xml);

// Hands the text of each ".xml" and ".rels" part, in central-directory order, to `test`
// until it answers true; answers whether one did.
bool office_parts_match(std::string_view zip, const std::function<bool(std::string_view)>& test,
                        const OfficeLimits& limits = {});

}  // namespace qv
