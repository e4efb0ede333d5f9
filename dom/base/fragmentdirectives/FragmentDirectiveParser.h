// Text-fragment directives of URL fragments: "#visible:~:text=prefix-,start,end,-suffix&text=...".
// Two flat entry points of the companion library: splitting a fragment into what stays visible
// and its directive with the text directives parsed out of it, and writing the directive string
// for four texts. No state; callable on any thread. Malformed text directives are skipped.
#ifndef DOM_BASE_FRAGMENTDIRECTIVES_FRAGMENTDIRECTIVEPARSER_H_
#define DOM_BASE_FRAGMENTDIRECTIVES_FRAGMENTDIRECTIVEPARSER_H_

#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

// An empty string is an absent item.
struct TextDirective {
  bqString prefix;
  bqString start;
  bqString end;
  bqString suffix;
};

struct ParsedFragmentDirective {
  // The fragment before the first ":~:".
  bqCString hash_without_fragment_directive;
  // The text between the first and a second ":~:", or to the end.
  bqCString fragment_directive;
  bqTArray<TextDirective> text_directives;
};

extern "C" {

// Fills aResult (emptied first); true when aFragment contains ":~:". A second ":~:" leaves the
// text directives empty.
bool parse_fragment_directive(const bqACString* aFragment, ParsedFragmentDirective* aResult);

// Writes "text=" and the present items, percent-encoded; false (nothing written) for an empty
// start.
bool create_text_directive(const TextDirective* aDirective, bqACString* aResult);

}  // extern "C"

#endif  // DOM_BASE_FRAGMENTDIRECTIVES_FRAGMENTDIRECTIVEPARSER_H_
