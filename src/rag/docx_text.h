// Text of a DOCX main document part: a single pass over the XML without building a tree.
#pragma once
#include <string>
#include <string_view>

namespace sw::rag {

// XML character references and the five predefined entities decoded; anything else stays literal.
std::string decode_xml_entities(std::string_view text);

// Character data of the XML (deleted revisions and field instructions left out), with a line feed for
// each paragraph end, break and table row end, and a tab for each tab and table cell end.
std::string docx_xml_text(std::string_view xml);

}  // namespace sw::rag
