// Parsed records as short texts, so that test tables can state what a parse made.
#pragma once

#include <string>

#include "query/query.h"

// "(R:a V:x I:5)", with a leading '?' for an optional pattern.
std::string describe_pattern(const pattern* p);

// The fields a parser wrote, e.g. "op=1 db=db out=3 vars=x:sc pats=(V:x R:a R:b)".
std::string describe_query(const query* q);
