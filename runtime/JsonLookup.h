// The driver's reader for small JSON texts such as the network device
// description file. It keeps one copy of the text and a tree of Property
// nodes holding offsets and lengths into that copy; every value it returns is
// a slice of the text (escapes are checked, never decoded). It reads a relaxed
// dialect: strings and member names in double quotes, single quotes or
// between backslash-quote pairs, and bare member names. Refusals and query
// diagnostics go to standard output, not to the debug log.
//
// One reader serves one thread at a time; it has no shared state.
#pragma once

#include <list>
#include <string>

#include "TLDrvTypes.h"

// Type codes of a Property.
enum : i32 {
    kJsonNone = 0, // a node whose value has not been parsed
    kJsonArray = 1,
    kJsonObject = 2,
    kJsonString = 3,
    kJsonBoolean = 4,
    kJsonNumber = 5,
    kJsonNull = 6,
};

// One node of the tree. The members of an object (elements of an array) form
// a chain in text order through next; the first of them has isFirstChild set
// and its container in parentOrPrevious, each later one the previous sibling.
struct Property {
    bool isFirstChild = false;
    Property* parentOrPrevious = nullptr;
    Property* next = nullptr;
    Property* firstChild = nullptr;
    i32 type = kJsonNone;
    i32 keyOffset = 0;   // member name span, delimiters included
    i32 keyLength = 0;   // 0 for the root and for array elements
    i32 valueOffset = 0; // value span: a container with its brackets, a
    i32 valueLength = 0; // string with its delimiters, a literal or number as written
};

// A dotted member path and its value text.
struct KeyValue {
    std::string key;
    std::string value;
};

class JsonLookup {
public:
    JsonLookup();
    virtual ~JsonLookup();
    JsonLookup(const JsonLookup&) = delete;
    JsonLookup& operator=(const JsonLookup&) = delete;

    // Parses text into a new tree. True when loaded (an empty text loads as
    // nothing); false when refused, with *errorPos at the point of failure
    // and the reader left empty. *errorPos is set to 0 first.
    bool Load(std::string text, i64* errorPos);
    // Empties the text and frees the whole tree.
    void Unload();

    // The node's member name without its delimiters (empty for the root and
    // array elements); false only for a null node.
    bool GetProperty(const Property* node, std::string* name);
    // The node's value text (a string without its delimiters, anything else
    // as written) and type code; false only for a null node.
    bool GetValue(const Property* node, std::string* value, i32* type);

    // Looks up a dotted path of member names; a name followed by [n] selects
    // element n of an array, and an empty path addresses the whole text.
    // True with value and type filled in; false with an empty value and
    // type 0 (and, when report is set, a not-found line).
    bool GetCheck(const std::string& path, std::string* value, i32* type, bool report);
    // The addressed value text; empty when the query fails.
    std::string Get(const std::string& path, bool report);
    // As Get with report on, with each backslash-double-quote pair turned
    // into a plain double quote when the value's first double quote is escaped.
    std::string GetJson(const std::string& path);
    // The addressed node's type code; 0 when the query fails.
    i32 GetType(const std::string& path);
    // Unlinks and frees the addressed node and its subtree; true when removed
    // (or the path is empty, which removes nothing). The loaded text is not
    // changed, so the raw text of an enclosing container still shows the
    // member. Removing the only member or element of a container leaves the
    // container without children.
    bool DeleteKey(const std::string& path, bool report);

    // The tree as compact text: no white space, every name and string in
    // double quotes. Empty when nothing is loaded.
    std::string Dump();
    // The tree as XML-like text: each node as <tag>content</tag>, the root
    // object tagged rootName when that is not empty. Empty when nothing is loaded.
    std::string GetXml(const std::string& rootName);

    // Replaces every occurrence of find in text, left to right; the search
    // resumes after each inserted replacement. An empty find changes nothing.
    static void stringReplaceAll(std::string& text, const std::string& find, const std::string& replacement);

    // Containers nested deeper than this are refused, so that a broken or
    // hostile text cannot exhaust the stack of the recursive parse, free and
    // renderings.
    static constexpr u32 kMaxDepth = 512;

protected:
    bool Deserialize(u32* pos);
    bool SkipWhitespace(u32* pos);
    bool ParseValue(Property* node, u32* pos);
    bool ParseObject(Property* node, u32* pos);
    bool ParseArray(Property* node, u32* pos);
    bool ParseString(Property* node, u32* pos, bool isValue);
    bool ParseNumber(Property* node, u32* pos);
    void FreeProperty(Property* node);

    std::string DumpPrivate(Property* node, u32 depth, const std::string& path, bool insideArray);
    std::string GetXmlPrivate(Property* node, const std::string& rootName, u32 depth, std::string text);

    std::string m_text;              // copy of the loaded text; empty when nothing is loaded
    Property* m_property = nullptr;  // root (an object or array); null when nothing is loaded
    bool m_strict = false;           // strings and names only in double quotes
    std::list<KeyValue> m_keyValues; // kept empty

private:
    enum class Lookup { Found, NotFound, Unexpected };
    // Walks a non-empty path from the root's members; on Found, *node is the
    // addressed node, on Unexpected the matched node with a bad type code.
    Lookup Locate(const std::string& path, Property** node);
    // The steps objects and arrays share: the opening character, the nesting
    // depth, the chain of members (elements) and the closing character.
    bool ParseContainer(Property* node, u32* pos, bool isObject);

    u32 m_depth = 0; // containers open in the running parse
};
