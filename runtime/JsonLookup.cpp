/*
 * Parses a JSON text into a tree of Property nodes and answers path queries, deletions and JSON or
 * XML output from it. Load keeps the text in m_text, and the nodes hold offsets and lengths into
 * it, so text and tree are set up and dropped together. Deserialize starts a recursive descent in
 * which ParseContainer links the members and ParseValue picks a parser by the first character; a
 * shared position moves along and marks the place of a refusal. Locate walks the tree for
 * GetCheck, on which the getters rest, and for DeleteKey. Dump and GetXml visit the nodes
 * recursively.
 */
#include "JsonLookup.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "dbg.h"

namespace {

// The reader's messages go to the debug log at level 1, beside the device
// file's own lines: the host's standard output may carry page data.
void Say(const char* message) {
    DbgPrintf(1, "%s", message);
}

// Positions and spans are 32-bit signed, so a text must be shorter than 2^31 bytes.
constexpr std::size_t kMaxTextLength = 0x7FFFFFFF;

bool IsWhite(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsHexDigit(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters of a bare member name.
bool IsNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '_' || c == '$';
}

bool IsControl(char c) {
    // Bytes of 128 and above, as in UTF-8 text, must count as ordinary characters; compared as a
    // signed char they would be negative and fall below 32.
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 32 || u == 127;
}

// What differs between parsing an object and parsing an array.
struct ContainerWords {
    char open;
    char close;
    const char* expectedOpen;
    const char* tooDeep;
    const char* ranOut;
    const char* valueFailed;
    const char* expectedClose;
};

const ContainerWords kObjectWords = {
    '{',
    '}',
    "ParseObject: expected open curly...",
    "ParseObject: nesting too deep...",
    "ParseObject: we ran out of data...",
    "ParseObject: ParseValue failed...",
    "ParseObject: expected a closing curly...",
};

const ContainerWords kArrayWords = {
    '[',
    ']',
    "ParseArray: expected a open square bracket...",
    "ParseArray: nesting too deep...",
    "ParseArray: we ran out of data...",
    "ParseArray: ParseValue failed...",
    "ParseArray: expected a closing square bracket...",
};

// A literal value and the refusal for a wrong letter at each place after the first.
struct Literal {
    const char* word;
    u32 length;
    i32 type;
    const char* wrongLetter[4];
};

const Literal kTrue = {
    "true",
    4,
    kJsonBoolean,
    {"ParseValue: it ain't tRue...", "ParseValue: it ain't trUe...", "ParseValue: it ain't truE..."},
};
const Literal kFalse = {
    "false",
    5,
    kJsonBoolean,
    {"ParseValue: it ain't fAlse...", "ParseValue: it ain't faLse...", "ParseValue: it ain't falSe...",
     "ParseValue: it ain't falsE..."},
};
const Literal kNull = {
    "null",
    4,
    kJsonNull,
    {"ParseValue: it ain't NULL...", "ParseValue: it ain't NULL...", "ParseValue: it ain't NULL..."},
};

const char* const kBadHexDigit[4] = {
    "ParseString: it ain't a \\uXxxx",
    "ParseString: it ain't a \\uxXxx",
    "ParseString: it ain't a \\uxxXx",
    "ParseString: it ain't a \\uxxxX",
};

// Counts the containers open in a parse while one of them is being read.
class DepthScope {
public:
    explicit DepthScope(u32& depth) : m_depth(depth) { ++m_depth; }
    ~DepthScope() { --m_depth; }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;

private:
    u32& m_depth;
};

// Reads an array index the way an unsigned decimal conversion does (leading
// white space and a sign are taken, reading stops at the first non-digit).
// False when no digit is read, and for an index no chain can reach (beyond
// 32 bits, or negative), which therefore addresses no element.
bool ReadIndex(const std::string& text, u32* index) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || !IsDigit(text[i]))
        return false;
    u64 value = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        value = value * 10 + static_cast<u64>(text[i] - '0');
        // The test after each digit keeps value below 2^32 before the next multiplication, so the
        // 64-bit sum cannot overflow. 4294967295 passes, and 4294967296 is refused at its last
        // digit.
        if (value > 0xFFFFFFFFu)
            return false;
    }
    if (negative && value != 0)
        return false;
    *index = static_cast<u32>(value);
    return true;
}

std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    for (;;) {
        // Dots cannot be escaped, so a member whose name holds one is out of reach for a path.
        // Empty parts are kept: a..b gives a, an empty part and b, and a path without dots gives
        // one part.
        const std::size_t dot = path.find('.', begin);
        if (dot == std::string::npos) {
            parts.push_back(path.substr(begin));
            return parts;
        }
        parts.push_back(path.substr(begin, dot - begin));
        begin = dot + 1;
    }
}

const char* XmlPrefix(i32 type) {
    switch (type) {
    case kJsonArray:
        return "a:";
    case kJsonObject:
        return "o:";
    case kJsonString:
        return "s:";
    case kJsonBoolean:
        return "b:";
    case kJsonNumber:
        return "n:";
    case kJsonNull:
        return "u:";
    default:
        return "z:";
    }
}

} // namespace

JsonLookup::JsonLookup() = default;

JsonLookup::~JsonLookup() {
    Unload();
    m_keyValues.clear();
}

// Takes over the text and builds the tree. An empty text succeeds but leaves no tree, so later
// queries fail; a refused text is unloaded again, with *errorPos telling where parsing stopped.
// The old document is gone in either case.
bool JsonLookup::Load(std::string text, i64* errorPos) {
    if (errorPos)
        *errorPos = 0;
    Unload();
    if (text.empty())
        return true;
    if (text.size() > kMaxTextLength) {
        Say("Load: text too long...");
        return false;
    }
    m_text = std::move(text);
    u32 pos = 0;
    if (!Deserialize(&pos)) {
        if (errorPos)
            *errorPos = static_cast<i64>(pos);
        Unload();
        return false;
    }
    return true;
}

void JsonLookup::Unload() {
    m_text.clear();
    if (m_property) {
        FreeProperty(m_property);
        m_property = nullptr;
    }
}

// Builds the tree from m_text, starting at *pos. The root must be an object or an array; a bare
// value such as 5 is a bad token. A refusal during parsing leaves a partial tree in m_property,
// which Load then frees.
bool JsonLookup::Deserialize(u32* pos) {
    if (m_text.empty() || !pos) {
        Say("Deserialize: NULL arguments...");
        return false;
    }
    FreeProperty(m_property);
    m_property = new Property;
    m_depth = 0;
    if (!SkipWhitespace(pos)) {
        Say("Deserialize: we ran out of data...");
        return false;
    }
    const char c = m_text[*pos];
    if (c == '{') {
        m_property->type = kJsonObject;
        if (!ParseObject(m_property, pos)) {
            Say("Deserialize: ParseObject failed...");
            return false;
        }
    } else if (c == '[') {
        m_property->type = kJsonArray;
        if (!ParseArray(m_property, pos)) {
            Say("Deserialize: ParseArray failed...");
            return false;
        }
    } else {
        Say("Deserialize: bad token...");
        return false;
    }
    // SkipWhitespace returns true when a character is left, which after the root means extra text.
    // For {} x it stops at position 3, the x.
    if (SkipWhitespace(pos)) {
        Say("Deserialize: found cruft...");
        return false;
    }
    return true;
}

bool JsonLookup::SkipWhitespace(u32* pos) {
    const std::size_t len = m_text.size();
    while (*pos < len && IsWhite(m_text[*pos]))
        ++*pos;
    return *pos < len;
}

// Chooses the parser from the first character; each one starts at *pos and leaves it just behind
// the value on success. Objects and arrays come back here through ParseContainer, so nesting in
// the text becomes recursion.
bool JsonLookup::ParseValue(Property* node, u32* pos) {
    if (*pos >= m_text.size())
        return false;
    const u32 start = *pos;
    const char c = m_text[start];
    if (c == '"' || c == '\'' || c == '\\')
        return ParseString(node, pos, true);
    if (c == '-' || IsDigit(c))
        return ParseNumber(node, pos);
    if (c == '[')
        return ParseArray(node, pos);
    if (c == '{')
        return ParseObject(node, pos);
    // The first letter selects the word, so the comparison below starts at the second. What
    // follows the word is not checked here: in [truex] the container meets the x where it wants a
    // comma or a bracket and refuses.
    const Literal* literal = c == 't' ? &kTrue : c == 'f' ? &kFalse : c == 'n' ? &kNull : nullptr;
    if (!literal) {
        DbgPrintf(1, "ParseValue: unexpected token at (%d)...<%d>", static_cast<int>(start),
                    static_cast<int>(static_cast<signed char>(c)));
        return false;
    }
    for (u32 k = 1; k < literal->length; ++k) {
        const u32 at = start + k;
        if (at >= m_text.size() || m_text[at] != literal->word[k]) {
            Say(literal->wrongLetter[k - 1]);
            *pos = at;
            return false;
        }
    }
    node->type = literal->type;
    node->valueOffset = static_cast<i32>(start);
    node->valueLength = static_cast<i32>(literal->length);
    *pos = start + literal->length;
    return true;
}

bool JsonLookup::ParseObject(Property* node, u32* pos) {
    return ParseContainer(node, pos, true);
}

bool JsonLookup::ParseArray(Property* node, u32* pos) {
    return ParseContainer(node, pos, false);
}

// Reads one object or array, with *pos on its opening bracket, and appends its members to node in
// text order. Names are not compared, so a duplicate stays in the chain and Locate finds the
// first.
bool JsonLookup::ParseContainer(Property* node, u32* pos, bool isObject) {
    const ContainerWords& w = isObject ? kObjectWords : kArrayWords;
    if (*pos >= m_text.size() || m_text[*pos] != w.open) {
        Say(w.expectedOpen);
        return false;
    }
    // Each open container adds stack frames here and later in FreeProperty and the output methods,
    // so the limit bounds the recursion for all of them.
    if (m_depth >= kMaxDepth) {
        Say(w.tooDeep);
        return false;
    }
    DepthScope scope(m_depth);
    const u32 start = *pos;
    ++*pos;
    auto refuse = [](const char* message) {
        Say(message);
        return false;
    };
    if (!SkipWhitespace(pos))
        return refuse(w.ranOut);
    if (m_text[*pos] != w.close) {
        Property* last = nullptr;
        for (;;) {
            // A member is linked before it is parsed, so that a refused one is
            // freed with the rest of the tree.
            Property* member = new Property;
            // The first member points back to its container and later ones to the member before
            // them; isFirstChild tells which. DeleteKey depends on that to unlink a node.
            if (!last) {
                member->isFirstChild = true;
                member->parentOrPrevious = node;
                node->firstChild = member;
            } else {
                member->parentOrPrevious = last;
                last->next = member;
            }
            last = member;
            if (!SkipWhitespace(pos))
                return refuse(w.ranOut);
            if (isObject) {
                if (!ParseString(member, pos, false))
                    return refuse("ParseObject: ParseString failed...");
                if (!SkipWhitespace(pos))
                    return refuse(w.ranOut);
                if (m_text[*pos] != ':')
                    return refuse("ParseObject: expected a colon...");
                ++*pos;
                if (!SkipWhitespace(pos))
                    return refuse(w.ranOut);
            }
            if (!ParseValue(member, pos))
                return refuse(w.valueFailed);
            if (!SkipWhitespace(pos))
                return refuse(w.ranOut);
            const char c = m_text[*pos];
            if (c == w.close)
                break;
            if (c != ',')
                return refuse(w.expectedClose);
            // After a comma another member must follow. For [1,] the loop links a member and
            // ParseValue refuses the closing bracket.
            ++*pos;
            if (*pos >= m_text.size())
                return refuse(w.expectedClose);
        }
    }
    node->type = isObject ? kJsonObject : kJsonArray;
    node->valueOffset = static_cast<i32>(start);
    // *pos is on the closing bracket, so the span covers both brackets. In {"a":[1,2]} the array
    // starts at 5 and closes at 9, giving length 5.
    node->valueLength = static_cast<i32>(*pos - start + 1);
    ++*pos;
    return true;
}

// Checks one string or name and records its span, delimiters included, as the node's value or key.
// Escapes are validated but left as they are in the text; GetProperty and GetValue take off only
// the delimiters.
bool JsonLookup::ParseString(Property* node, u32* pos, bool isValue) {
    const std::size_t len = m_text.size();
    const u32 s = *pos;
    auto runOut = [&]() {
        Say("ParseString: expected a closing quote or something...");
        *pos = static_cast<u32>(len);
        return false;
    };
    if (s >= len)
        return runOut();
    // The delimiter: one quote, a backslash-quote pair, or none for a bare name.
    char open = m_text[s];
    char second = 0;
    u32 delimiter = 1;
    // Strict mode takes double quotes alone. Otherwise a single quote, a backslash-quote pair or,
    // for a name, no delimiter is accepted too.
    if (m_strict) {
        if (open != '"') {
            Say("ParseString: expected a opening doublequote...");
            return false;
        }
    } else if (s + 1 < len && open == '\\' && (m_text[s + 1] == '"' || m_text[s + 1] == '\'')) {
        second = m_text[s + 1];
        delimiter = 2;
    } else if (open == '"' || open == '\'') {
        // a one-character delimiter
    } else if (isValue) {
        Say("ParseString: expected an opening quote...");
        return false;
    } else if (IsNameChar(open)) {
        delimiter = 0;
    } else {
        Say("ParseString: expected a valid property name...");
        return false;
    }

    u32 i = s + delimiter;
    u32 spanLength = 0;
    for (;;) {
        if (i >= len)
            return runOut();
        const char c = m_text[i];
        if (IsControl(c)) {
            Say("ParseString: detected a control character...");
            *pos = i;
            return false;
        }
        // The closing pair is looked for before escapes are, since it would otherwise be read as
        // an escaped quote. For \"ab\" at s = 0 the text starts at 2, the pair is found at 4 and
        // the span is 6 long.
        if (delimiter == 2) {
            if (i + 1 < len && c == open && m_text[i + 1] == second) {
                spanLength = i - s + 2;
                *pos = i + 2;
                break;
            }
        } else if (delimiter == 1) {
            if (c == open) {
                spanLength = i - s + 1;
                *pos = i + 1;
                break;
            }
        } else if (!IsNameChar(c)) {
            spanLength = i - s;
            *pos = i;
            break;
        }
        if (c != '\\') {
            ++i;
            continue;
        }
        if (i + 1 >= len)
            return runOut();
        const char e = m_text[i + 1];
        // A backslash before a single quote is not among the accepted escapes, so even a string in
        // single quotes cannot hold one that way.
        switch (e) {
        case '"':
        case '/':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            i += 2;
            break;
        case 'u':
            for (u32 k = 0; k < 4; ++k) {
                const u32 at = i + 2 + k;
                if (at >= len)
                    return runOut();
                if (!IsHexDigit(m_text[at])) {
                    Say(kBadHexDigit[k]);
                    *pos = at;
                    return false;
                }
            }
            i += 6;
            break;
        default:
            DbgPrintf(1, "ParseString: bad escape character at (%d)...<%d>", static_cast<int>(i + 1),
                        static_cast<int>(static_cast<signed char>(e)));
            *pos = i + 1;
            return false;
        }
    }
    if (isValue) {
        node->type = kJsonString;
        node->valueOffset = static_cast<i32>(s);
        node->valueLength = static_cast<i32>(spanLength);
    } else {
        node->keyOffset = static_cast<i32>(s);
        node->keyLength = static_cast<i32>(spanLength);
    }
    return true;
}

// Scans one number character by character, with flags for what has been seen, and ends at white
// space, a comma or a closing bracket. For -0.5e+3 the zero sets leadingZero, the point clears it,
// 5 sets digit, then exponent, exponentSign and exponentDigit follow; the span is 7 long.
bool JsonLookup::ParseNumber(Property* node, u32* pos) {
    const std::size_t len = m_text.size();
    const u32 start = *pos;
    bool digit = false, leadingZero = false, point = false;
    bool exponent = false, exponentSign = false, exponentDigit = false;
    auto refuse = [&](const char* message, u32 at) {
        Say(message);
        *pos = at;
        return false;
    };
    for (u32 i = start; i < len; ++i) {
        const char c = m_text[i];
        switch (c) {
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case ',':
        case ']':
        case '}':
            // An exponent needs a digit, so 1e and 1e+ are refused at the character that ends
            // them.
            if (exponent && !exponentDigit)
                return refuse("ParseNumber: bad exponent...", i);
            node->type = kJsonNumber;
            node->valueOffset = static_cast<i32>(start);
            node->valueLength = static_cast<i32>(i - start);
            *pos = i;
            return true;
        case '.':
            if (point || (!leadingZero && !digit))
                return refuse("ParseNumber: bad decimal point...", i);
            point = true;
            leadingZero = false;
            break;
        case 'e':
        case 'E':
            if (exponent || (!leadingZero && !digit))
                return refuse("ParseNumber: bad exponent...", i);
            exponent = true;
            break;
        case '-':
        case '+':
            // Before an exponent a minus may stand only at the start. After it, minus and plus
            // share one rule: a single sign ahead of the exponent's digits.
            if (c == '-' && !exponent) {
                if (i != start)
                    return refuse("ParseNumber: problem with how minus is being used...", i);
                break;
            }
            if (!exponent || exponentSign || exponentDigit)
                return refuse("ParseNumber: bad exponent...", i);
            exponentSign = true;
            break;
        default:
            if (!IsDigit(c))
                return refuse("ParseNumber: not a valid token in a number...", i);
            if (exponent) {
                exponentDigit = true;
            } else if (point) {
                digit = true;
            } else if (leadingZero) {
                return refuse("ParseNumber: found a leading zero...", i);
            } else if (c == '0' && (i == start || (i == start + 1 && m_text[start] == '-'))) {
                leadingZero = true;
            } else {
                digit = true;
            }
            break;
        }
    }
    // A number has to be followed by something, which holds inside any complete container;
    // reaching the end of the text means the container was cut off, as in [12.
    return refuse("ParseNumber: problem with a number...", static_cast<u32>(len));
}

// Frees the node, its subtree and all siblings after it. Siblings are handled by the loop and only
// children by recursion, so a long array costs no extra stack. A null node is accepted.
void JsonLookup::FreeProperty(Property* node) {
    while (node) {
        if (node->firstChild) {
            FreeProperty(node->firstChild);
            node->firstChild = nullptr;
        }
        Property* next = node->next;
        delete node;
        node = next;
    }
}

// Gives the member's name without its delimiters, otherwise as it stands in the text. An array
// element has no name and gives an empty one, which Locate relies on.
bool JsonLookup::GetProperty(const Property* node, std::string* name) {
    if (!node || !name) {
        Say("GetProperty: NULL argument...");
        return false;
    }
    name->clear();
    const i32 n = node->keyLength;
    if (n <= 0)
        return true;
    const char* k = m_text.data() + node->keyOffset;
    if (k[0] == '"' || k[0] == '\'') {
        if (n >= 2)
            name->assign(k + 1, static_cast<std::size_t>(n - 2));
    } else if (k[0] == '\\' && n >= 2 && (k[1] == '"' || k[1] == '\'')) {
        if (n >= 4)
            name->assign(k + 2, static_cast<std::size_t>(n - 4));
    } else {
        name->assign(k, static_cast<std::size_t>(n));
    }
    return true;
}

bool JsonLookup::GetValue(const Property* node, std::string* value, i32* type) {
    if (!node || !value || !type) {
        Say("GetValue: NULL argument...");
        return false;
    }
    *type = node->type;
    value->clear();
    const i32 n = node->valueLength;
    if (n <= 0)
        return true;
    const char* v = m_text.data() + node->valueOffset;
    // Anything but a string is returned as its source text, so an object or array comes back with
    // its brackets and inner white space.
    if (node->type != kJsonString) {
        value->assign(v, static_cast<std::size_t>(n));
    } else if (n >= 2 && v[0] == '\\' && (v[1] == '"' || v[1] == '\'')) {
        if (n >= 4)
            value->assign(v + 2, static_cast<std::size_t>(n - 4));
    } else if (n >= 2) {
        value->assign(v + 1, static_cast<std::size_t>(n - 2));
    }
    return true;
}

// Follows a path from the root's members, one dot-separated part at a time. In {"a":[[1,2],[3,4]]}
// the path a[1].[0] goes to the second inner array, then matches it again by the empty name and
// takes its first element, 3. *found is set for Found and Unexpected only.
JsonLookup::Lookup JsonLookup::Locate(const std::string& path, Property** found) {
    const std::vector<std::string> parts = SplitPath(path);
    Property* chain = m_property->firstChild;
    std::string name;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const std::string& part = parts[k];
        const bool last = k + 1 == parts.size();
        const std::size_t bracket = part.find('[');
        const std::string wanted = part.substr(0, bracket);
        Property* node = chain;
        for (; node; node = node->next) {
            GetProperty(node, &name);
            if (name == wanted)
                break;
        }
        if (!node)
            return Lookup::NotFound;
        switch (node->type) {
        case kJsonString:
        case kJsonBoolean:
        case kJsonNumber:
        case kJsonNull:
            if (!last)
                return Lookup::NotFound;
            *found = node;
            return Lookup::Found;
        case kJsonObject:
            if (last) {
                *found = node;
                return Lookup::Found;
            }
            chain = node->firstChild;
            break;
        case kJsonArray: {
            if (bracket == std::string::npos) {
                if (!last)
                    return Lookup::NotFound;
                *found = node;
                return Lookup::Found;
            }
            const std::string index = part.substr(bracket);
            u32 place = 0;
            if (index.size() < 3 || index.back() != ']' ||
                !ReadIndex(index.substr(1, index.size() - 2), &place))
                return Lookup::NotFound;
            Property* element = node->firstChild;
            for (u32 i = 0; element && i < place; ++i)
                element = element->next;
            if (!element)
                return Lookup::NotFound;
            if (last) {
                *found = element;
                return Lookup::Found;
            }
            // The next part names a member of an object element; any other
            // element is matched by the next part's (empty) name itself, which
            // is how a nested array is indexed.
            chain = element->type == kJsonObject ? element->firstChild : element;
            break;
        }
        default:
            *found = node;
            return Lookup::Unexpected;
        }
    }
    // Each case above returns on the last part, and SplitPath gives at least one part, so the loop
    // does not run out by itself.
    return Lookup::NotFound;
}

// Common lookup behind Get, GetJson and GetType. value and type may be null, and both results are
// reset first, so a failed lookup leaves an empty text and kJsonNone. An empty path stands for the
// whole document, returned as m_text.
bool JsonLookup::GetCheck(const std::string& path, std::string* value, i32* type, bool report) {
    std::string ignoredValue;
    i32 ignoredType = 0;
    if (!value)
        value = &ignoredValue;
    if (!type)
        type = &ignoredType;
    value->clear();
    *type = kJsonNone;
    if (!m_property) {
        Say("GetCheck: m_property is NULL...");
        return false;
    }
    if (path.empty()) {
        *value = m_text;
        *type = m_property->type;
        return true;
    }
    Property* node = nullptr;
    switch (Locate(path, &node)) {
    case Lookup::Found:
        return GetValue(node, value, type);
    case Lookup::Unexpected:
        DbgPrintf(1, "GetCheck: unexpected error...%s", path.c_str());
        return false;
    case Lookup::NotFound:
        break;
    }
    if (report)
        DbgPrintf(1, "GetCheck: key not found...%s", path.c_str());
    return false;
}

std::string JsonLookup::Get(const std::string& path, bool report) {
    std::string value;
    i32 type = kJsonNone;
    if (!GetCheck(path, &value, &type, report))
        return std::string();
    return value;
}

std::string JsonLookup::GetJson(const std::string& path) {
    std::string value;
    i32 type = kJsonNone;
    if (!GetCheck(path, &value, &type, true))
        return std::string();
    // JSON embedded in a string has its quotes escaped, and the first quote decides: {\"a\":1} has
    // a backslash before it and is unescaped, while {"a":"x\"y"} starts with a plain quote and
    // stays as it is.
    const std::size_t quote = value.find('"');
    if (quote != std::string::npos && quote > 0 && value[quote - 1] == '\\')
        stringReplaceAll(value, "\\\"", "\"");
    return value;
}

i32 JsonLookup::GetType(const std::string& path) {
    std::string value;
    i32 type = kJsonNone;
    if (!GetCheck(path, &value, &type, true))
        return kJsonNone;
    return type;
}

void JsonLookup::stringReplaceAll(std::string& text, const std::string& find,
                                  const std::string& replacement) {
    if (find.empty())
        return;
    std::size_t at = 0;
    while ((at = text.find(find, at)) != std::string::npos) {
        text.replace(at, find.size(), replacement);
        // Going on after the inserted text keeps it from being searched again; replacing a with aa
        // would otherwise never finish.
        at += replacement.size();
    }
}

// Unlinks the node a path names and frees it with its subtree. m_text is not edited, so the
// offsets in the other nodes stay valid. An empty path succeeds and removes nothing.
bool JsonLookup::DeleteKey(const std::string& path, bool report) {
    if (!m_property) {
        Say("GetCheck: m_property is NULL...");
        return false;
    }
    if (path.empty())
        return true;
    Property* node = nullptr;
    switch (Locate(path, &node)) {
    case Lookup::Found:
        break;
    case Lookup::Unexpected:
        DbgPrintf(1, "DeleteKey: unexpected error...%s", path.c_str());
        return false;
    case Lookup::NotFound:
        if (report)
            DbgPrintf(1, "GetCheck: key not found...%s", path.c_str());
        return false;
    }
    // A found node is never the root, so it always has a container or a
    // previous sibling. Removing the only member of a container leaves the
    // container with no children.
    Property* before = node->parentOrPrevious;
    Property* after = node->next;
    // A later sibling is simply bypassed. For a first child the container's firstChild moves on,
    // and the next node takes over the first-child role with its link to the container: removing a
    // from {"a":1,"b":2} makes b the first child.
    if (!node->isFirstChild) {
        before->next = after;
        if (after)
            after->parentOrPrevious = before;
    } else {
        before->firstChild = after;
        if (after) {
            after->isFirstChild = true;
            after->parentOrPrevious = before;
        }
    }
    // FreeProperty also frees the siblings that follow, so the node has to be cut off from them
    // first.
    node->next = nullptr;
    FreeProperty(node);
    return true;
}

std::string JsonLookup::Dump() {
    if (!m_property)
        return std::string();
    return DumpPrivate(nullptr, 0, std::string(), false);
}

// Writes a chain of siblings and, by recursion, their children; a null node stands for the root.
// Output comes from the nodes, so white space between tokens and deleted members are left out, and
// names and strings get double quotes: {a: 'x'} becomes {"a":"x"}.
std::string JsonLookup::DumpPrivate(Property* node, u32 depth, const std::string& path, bool insideArray) {
    if (!node)
        node = m_property;
    std::string out;
    std::string name;
    std::string value;
    i32 type = kJsonNone;
    u32 index = 0;
    for (; node; node = node->next, ++index) {
        GetProperty(node, &name);
        std::string place;
        if (insideArray)
            place = path + "[" + std::to_string(index) + "]";
        else
            place = path.empty() ? name : path + "." + name;
        if (!insideArray && node != m_property)
            out += '"' + name + "\":";
        switch (node->type) {
        case kJsonObject:
        case kJsonArray: {
            const bool isArray = node->type == kJsonArray;
            out += isArray ? '[' : '{';
            if (node->firstChild)
                out += DumpPrivate(node->firstChild, depth + 1, place, isArray);
            out += isArray ? ']' : '}';
            break;
        }
        case kJsonString:
            GetValue(node, &value, &type);
            out += '"' + value + '"';
            break;
        default:
            GetValue(node, &value, &type);
            out += value;
            break;
        }
        out += ',';
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

std::string JsonLookup::GetXml(const std::string& rootName) {
    if (!m_property)
        return std::string();
    return GetXmlPrivate(m_property, rootName, 0, std::string());
}

// Writes each node of a sibling chain as one element, with its children inside it. With rootName
// r, {"n":[1,2]} gives r around a:n around two z elements holding 1 and 2. text carries the output
// so far and is moved through the recursion rather than copied.
std::string JsonLookup::GetXmlPrivate(Property* node, const std::string& rootName, u32 depth,
                                      std::string text) {
    std::string name;
    std::string value;
    i32 type = kJsonNone;
    for (; node; node = node->next) {
        std::string tag;
        // Only a named node carries its type as a prefix in the tag; a nameless plain value is z
        // whatever its type, and rootName replaces o for the outermost object alone.
        if (node->keyLength > 0) {
            GetProperty(node, &name);
            tag = XmlPrefix(node->type) + name;
        } else if (node->type == kJsonArray) {
            tag = "a";
        } else if (node->type == kJsonObject) {
            tag = depth == 0 && !rootName.empty() ? rootName : "o";
        } else {
            tag = "z";
        }
        text += "<" + tag + ">";
        if (node->firstChild) {
            text = GetXmlPrivate(node->firstChild, rootName, depth + 1, std::move(text));
        } else {
            GetValue(node, &value, &type);
            text += value;
        }
        text += "</" + tag + ">";
    }
    return text;
}
