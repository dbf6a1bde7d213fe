/*
 * Feeds JSON texts to the reader and checks four results of a load: the return value, the error
 * position, the exact log output and the tree left behind. Most cases are rows of a table that
 * ExpectLoads runs through a new JsonProbe each, with Logged capturing what the reader prints. The
 * other tests look at the linked Property nodes directly, or at what a second load, an empty text,
 * very deep nesting or a huge text does to the reader. The accepted syntax is looser than standard
 * JSON, with bare names, single quotes and backslash-escaped delimiters, unless m_strict is set.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_probe.h"

namespace {

// One text with its full expected outcome. The log is compared as a whole, so a row must list the
// lines in print order, including those added by the enclosing steps.
struct LoadCase {
    std::string text;
    bool loaded;
    // Zero-based offset into the text, and 0 after a successful load. The text "x" is also refused
    // at 0, so the position alone doesn't tell success from failure.
    i64 errorPos;
    std::string logged;
};

// Each refusal prints its own line and every enclosing step one more,
// innermost first; the error position is where the innermost step stopped.
const std::string kObj = "ParseObject: ParseValue failed...\n";
// Printed when the member's name is refused, while kObj is for its value: "{a" ends inside a name
// and gives this line, "{a:01}" gives kObj.
const std::string kObjName = "ParseObject: ParseString failed...\n";
const std::string kArr = "ParseArray: ParseValue failed...\n";
const std::string kRootObj = "Deserialize: ParseObject failed...\n";
const std::string kRootArr = "Deserialize: ParseArray failed...\n";
// Logged when the text ends inside a string or a bare name. The position is then the text length,
// as in "{a", refused at 2.
const std::string kNoClose = "ParseString: expected a closing quote or something...\n";

// Built from the strings above during static initialization, so it has to stay below them in this
// file. To trace a row, take "{a:{b:01}}": the 0 is at offset 6 and the digit after it at 7, which
// is the error position. ParseNumber logs first, then the inner and the outer object each add
// kObj, and Deserialize adds kRootObj. Offsets count characters after C++ unescaping, so "[\\\""
// is three characters long and fails at 3.
const std::vector<LoadCase> kLoadCases = {
    // whole texts
    {"", true, 0, ""},
    {"   ", false, 3, "Deserialize: we ran out of data...\n"},
    {"x", false, 0, "Deserialize: bad token...\n"},
    {"  1", false, 2, "Deserialize: bad token...\n"},
    {"{} x", false, 3, "Deserialize: found cruft...\n"},
    {"{}{}", false, 2, "Deserialize: found cruft...\n"},
    {" \t\r\n{}\r\n\t ", true, 0, ""},
    {"\t[ 1 ,\r\n2\n]", true, 0, ""},
    {"{ 'a' \t:\r\n 1 \n, b : 2}", true, 0, ""},
    // objects
    {"{'a':1,}", false, 7, "ParseString: expected a valid property name...\n" + kObjName + kRootObj},
    {"{\"a\":1,}", false, 7, "ParseString: expected a valid property name...\n" + kObjName + kRootObj},
    {"{", false, 1, "ParseObject: we ran out of data...\n" + kRootObj},
    {"{a", false, 2, kNoClose + kObjName + kRootObj},
    {"{a ", false, 3, "ParseObject: we ran out of data...\n" + kRootObj},
    {"{a:", false, 3, "ParseObject: we ran out of data...\n" + kRootObj},
    {"{a:1 ", false, 5, "ParseObject: we ran out of data...\n" + kRootObj},
    {"{a:1,", false, 5, "ParseObject: expected a closing curly...\n" + kRootObj},
    {"{a:1, ", false, 6, "ParseObject: we ran out of data...\n" + kRootObj},
    {"{a 1}", false, 3, "ParseObject: expected a colon...\n" + kRootObj},
    {"{a:1 2}", false, 5, "ParseObject: expected a closing curly...\n" + kRootObj},
    {"{a:1,a:2}", true, 0, ""},
    {"{'", false, 2, kNoClose + kObjName + kRootObj},
    // arrays
    {"[1,]", false, 3, "ParseValue: unexpected token at (3)...<93>\n" + kArr + kRootArr},
    {"[", false, 1, "ParseArray: we ran out of data...\n" + kRootArr},
    {"[1, ", false, 4, "ParseArray: we ran out of data...\n" + kRootArr},
    {"[1 ", false, 3, "ParseArray: we ran out of data...\n" + kRootArr},
    // the closing-bracket refusal has no line end of its own
    {"[1,", false, 3, "ParseArray: expected a closing square bracket...\n" + kRootArr},
    {"[1 2]", false, 3, "ParseArray: expected a closing square bracket...\n" + kRootArr},
    {"[[],{},[{}]]", true, 0, ""},
    // literals
    {"[true,false,null]", true, 0, ""},
    {"[tru]", false, 4, "ParseValue: it ain't truE...\n" + kArr + kRootArr},
    {"[trUe]", false, 3, "ParseValue: it ain't trUe...\n" + kArr + kRootArr},
    {"[t", false, 2, "ParseValue: it ain't tRue...\n" + kArr + kRootArr},
    {"[truex]", false, 5, "ParseArray: expected a closing square bracket...\n" + kRootArr},
    {"[fAlse]", false, 2, "ParseValue: it ain't fAlse...\n" + kArr + kRootArr},
    {"[fals]", false, 5, "ParseValue: it ain't falsE...\n" + kArr + kRootArr},
    {"[nul]", false, 4, "ParseValue: it ain't NULL...\n" + kArr + kRootArr},
    {"[nUll]", false, 2, "ParseValue: it ain't NULL...\n" + kArr + kRootArr},
    {"[True]", false, 1, "ParseValue: unexpected token at (1)...<84>\n" + kArr + kRootArr},
    {"[\xe9]", false, 1, "ParseValue: unexpected token at (1)...<-23>\n" + kArr + kRootArr},
    // numbers
    {"[0,-0,0.05,10,1.5e-3,2E+10]", true, 0, ""},
    {"[1.,1.e5,1e5.5,-]", true, 0, ""},
    {"[1\t,2\r,3\n,4 ]", true, 0, ""},
    {"[01]", false, 2, "ParseNumber: found a leading zero...\n" + kArr + kRootArr},
    {"[-01]", false, 3, "ParseNumber: found a leading zero...\n" + kArr + kRootArr},
    {"[1e,2]", false, 3, "ParseNumber: bad exponent...\n" + kArr + kRootArr},
    {"[0.e5]", false, 3, "ParseNumber: bad exponent...\n" + kArr + kRootArr},
    {"[1e5e1]", false, 4, "ParseNumber: bad exponent...\n" + kArr + kRootArr},
    {"[1e5+]", false, 4, "ParseNumber: bad exponent...\n" + kArr + kRootArr},
    {"[1e+-2]", false, 4, "ParseNumber: bad exponent...\n" + kArr + kRootArr},
    {"[1+2]", false, 2, "ParseNumber: bad exponent...\n" + kArr + kRootArr},
    {"[1..2]", false, 3, "ParseNumber: bad decimal point...\n" + kArr + kRootArr},
    {"[-.5]", false, 2, "ParseNumber: bad decimal point...\n" + kArr + kRootArr},
    {"[1-2]", false, 2, "ParseNumber: problem with how minus is being used...\n" + kArr + kRootArr},
    {"[1x]", false, 2, "ParseNumber: not a valid token in a number...\n" + kArr + kRootArr},
    {"[.5]", false, 1, "ParseValue: unexpected token at (1)...<46>\n" + kArr + kRootArr},
    {"[+1]", false, 1, "ParseValue: unexpected token at (1)...<43>\n" + kArr + kRootArr},
    {"[12", false, 3, "ParseNumber: problem with a number...\n" + kArr + kRootArr},
    {"{a:{b:01}}", false, 7, "ParseNumber: found a leading zero...\n" + kObj + kObj + kRootObj},
    // strings and names
    {"{a:1}", true, 0, ""},
    {"{$a_1:true}", true, 0, ""},
    {"{a:'x\ty'}", false, 5, "ParseString: detected a control character...\n" + kObj + kRootObj},
    {"{a\t:1}", false, 2, "ParseString: detected a control character...\n" + kObjName + kRootObj},
    {"{a\r\n:1}", false, 2, "ParseString: detected a control character...\n" + kObjName + kRootObj},
    {"['\x7f']", false, 2, "ParseString: detected a control character...\n" + kArr + kRootArr},
    {"{a-b:1}", false, 2, "ParseObject: expected a colon...\n" + kRootObj},
    {"{-a:1}", false, 1, "ParseString: expected a valid property name...\n" + kObjName + kRootObj},
    {"{a:\\x}", false, 3, "ParseString: expected an opening quote...\n" + kObj + kRootObj},
    {"['abc", false, 5, kNoClose + kArr + kRootArr},
    {"[\\\"", false, 3, kNoClose + kArr + kRootArr},
    {"[\"a\\", false, 4, kNoClose + kArr + kRootArr},
    {"[\"\\u00e", false, 7, kNoClose + kArr + kRootArr},
    {"[\"a\\\"b\", 'a\"b', \\'a\\\"b\\', \\\"a\\'\\\"]", false, 30,
     "ParseString: bad escape character at (30)...<39>\n" + kArr + kRootArr},
    {"[\"a\\\"b\", 'a\"b', \\'a\\\"b\\', \\\"ab\\\"]", true, 0, ""},
    {"[\"\\\"\\/\\\\\\b\\f\\n\\r\\t\\u09aF\"]", true, 0, ""},
    // the bad-escape refusal has no line end, so the next line continues it
    {"{\"a\":\"\\q\"}", false, 7, "ParseString: bad escape character at (7)...<113>\n" + kObj + kRootObj},
    {"{\"a\":'\\''}", false, 7, "ParseString: bad escape character at (7)...<39>\n" + kObj + kRootObj},
    {"['\\ug000']", false, 4, "ParseString: it ain't a \\uXxxx\n" + kArr + kRootArr},
    {"['\\u0g00']", false, 5, "ParseString: it ain't a \\uxXxx\n" + kArr + kRootArr},
    {"['\\u00g0']", false, 6, "ParseString: it ain't a \\uxxXx\n" + kArr + kRootArr},
    {"['\\u000']", false, 7, "ParseString: it ain't a \\uxxxX\n" + kArr + kRootArr},
};

// Loads each case's text into a fresh reader and checks the outcome.
void ExpectLoads(const std::vector<LoadCase>& cases, bool strict) {
    // The failure checks here don't stop the loop, so one bad row still lets the later rows run.
    for (const LoadCase& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        JsonProbe j;
        // Has to be set before Load, because it decides which quotes the parse accepts.
        j.m_strict = strict;
        // Neither success nor a refusal gives -1, so a load that forgets to write the position is
        // noticed, even where 0 is expected.
        i64 pos = -1;
        bool loaded = false;
        // Logged returns the captured text, so the result of Load comes out through the captured
        // variable instead.
        const std::string logged = Logged([&] { loaded = j.Load(c.text, &pos); });
        EXPECT_EQ(loaded, c.loaded);
        EXPECT_EQ(pos, c.errorPos);
        EXPECT_EQ(logged, c.logged);
        // A refused text leaves nothing behind; a loaded one keeps its copy.
        EXPECT_EQ(j.m_property != nullptr, c.loaded && !c.text.empty());
        EXPECT_EQ(j.m_text, c.loaded ? c.text : std::string());
    }
}

// Runs the table in the lenient mode, in which bare names and single or backslash-escaped quotes
// are accepted.
TEST(JsonLoad, AcceptsAndRefusesWithPositionAndMessages) {
    ExpectLoads(kLoadCases, false);
}

// An empty text counts as loaded but builds no tree, so a lookup afterwards fails even for the
// empty path, which otherwise means the root.
TEST(JsonLoad, EmptyTextLoadsAsNothing) {
    JsonLookup j;
    // Starts at a nonzero value to show that a successful load writes 0.
    i64 pos = 5;
    EXPECT_TRUE(j.Load("", &pos));
    EXPECT_EQ(pos, 0);
    std::string value = "stale";
    i32 type = 7;
    // The last argument turns off reports of missing keys, yet the missing tree is still logged.
    // Both outputs are reset rather than left stale.
    const std::string logged = Logged([&] { EXPECT_FALSE(j.GetCheck("", &value, &type, false)); });
    EXPECT_EQ(logged, "GetCheck: m_property is NULL...\n");
    EXPECT_EQ(value, "");
    EXPECT_EQ(type, 0);
}

// Checks the links by hand. Siblings are chained through next, and parentOrPrevious has two
// meanings: in a first child it points to the parent, in a later one to the sibling before it.
// Code that walks upwards has to test isFirstChild to know which of the two it holds.
TEST(JsonLoad, NestedTreeHasChainsAndSpans) {
    JsonProbe j;
    i64 pos = -1;
    ASSERT_TRUE(j.Load("{d:{e:[10,{f:'g'}]}}", &pos));
    // This and the pointers below lead into the tree owned by j, so j must not be loaded again
    // while they are in use.
    const Property* root = j.m_property;
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->type, kJsonObject);
    EXPECT_EQ(root->keyLength, 0);
    EXPECT_EQ(root->parentOrPrevious, nullptr);
    EXPECT_EQ(root->next, nullptr);
    // Holds because the text has no white space around the root object.
    EXPECT_EQ(j.Span(root), j.m_text);

    const Property* d = root->firstChild;
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->isFirstChild);
    EXPECT_EQ(d->parentOrPrevious, root);
    EXPECT_EQ(d->next, nullptr);
    EXPECT_EQ(d->type, kJsonObject);
    EXPECT_EQ(j.Key(d), "d");
    // The span covers the value only; the name and the colon are outside it.
    EXPECT_EQ(j.Span(d), "{e:[10,{f:'g'}]}");

    const Property* e = d->firstChild;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, kJsonArray);
    EXPECT_EQ(j.Key(e), "e");
    EXPECT_EQ(j.Span(e), "[10,{f:'g'}]");
    EXPECT_EQ(e->next, nullptr);

    const Property* ten = e->firstChild;
    ASSERT_NE(ten, nullptr);
    EXPECT_TRUE(ten->isFirstChild);
    EXPECT_EQ(ten->parentOrPrevious, e);
    EXPECT_EQ(ten->type, kJsonNumber);
    // Array elements have no name, which shows as a key length of 0, just as in the root.
    EXPECT_EQ(ten->keyLength, 0);
    EXPECT_EQ(j.Span(ten), "10");

    const Property* obj = ten->next;
    ASSERT_NE(obj, nullptr);
    EXPECT_FALSE(obj->isFirstChild);
    // The second element points back to the first, not to the array e.
    EXPECT_EQ(obj->parentOrPrevious, ten);
    EXPECT_EQ(obj->next, nullptr);
    EXPECT_EQ(obj->type, kJsonObject);
    EXPECT_EQ(obj->keyLength, 0);

    const Property* f = obj->firstChild;
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->type, kJsonString);
    EXPECT_EQ(j.Key(f), "f");
    // The quotes belong to the span. They come off only when a value is fetched through a path.
    EXPECT_EQ(j.Span(f), "'g'");
    EXPECT_EQ(f->firstChild, nullptr);
}

// Nodes refer to the raw text: quotes, backslashes and escapes stay in both spans, and stripping
// is left to the lookups.
TEST(JsonLoad, NameAndValueSpansKeepDelimitersAndEscapes) {
    struct SpanCase {
        std::string text, key, value;
        i32 type;
    };
    // White space outside a value is left out, as in "{a :false }", which gives "a" and "false".
    // White space inside an empty container is kept, so "[ ]" stays three characters. A lone minus
    // is accepted as a number.
    const std::vector<SpanCase> cases = {
        {"{a:1}", "a", "1", kJsonNumber},
        {"{'a':1}", "'a'", "1", kJsonNumber},
        {"{\"a\":1}", "\"a\"", "1", kJsonNumber},
        {"{\\\"a\\\":1}", "\\\"a\\\"", "1", kJsonNumber},
        {"{\\'a\\':1}", "\\'a\\'", "1", kJsonNumber},
        {"{$a_1:true}", "$a_1", "true", kJsonBoolean},
        {"{a :false }", "a", "false", kJsonBoolean},
        {"{a:null}", "a", "null", kJsonNull},
        {"{a:-}", "a", "-", kJsonNumber},
        {"{\"a\":\"x\\\"y\"}", "\"a\"", "\"x\\\"y\"", kJsonString},
        {"{\"a\":\"\\u00e9\"}", "\"a\"", "\"\\u00e9\"", kJsonString},
        {"{a:\\\"x\\\"}", "a", "\\\"x\\\"", kJsonString},
        {"{a:[ ]}", "a", "[ ]", kJsonArray},
        {"{a:{ }}", "a", "{ }", kJsonObject},
    };
    for (const SpanCase& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        JsonProbe j;
        i64 pos = -1;
        ASSERT_TRUE(j.Load(c.text, &pos));
        const Property* a = j.m_property->firstChild;
        // Stops the test here, since the next lines go through this pointer.
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(j.Key(a), c.key);
        EXPECT_EQ(j.Span(a), c.value);
        EXPECT_EQ(a->type, c.type);
        // Holds for the empty containers too: "[ ]" and "{ }" get a node without children.
        EXPECT_EQ(a->firstChild, nullptr);
    }
}

// Loading neither merges nor refuses equal names. Both nodes stay in the chain, and their order
// matters because a lookup by name answers with the first.
TEST(JsonLoad, DuplicateNamesLoadInTextOrder) {
    JsonProbe j;
    i64 pos = -1;
    ASSERT_TRUE(j.Load("{a:1,a:2}", &pos));
    const Property* first = j.m_property->firstChild;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->next, nullptr);
    EXPECT_EQ(j.Span(first), "1");
    EXPECT_EQ(j.Span(first->next), "2");
    EXPECT_EQ(j.Key(first->next), "a");
}

// Uses one reader for several loads, so that anything left from an earlier text would show up.
TEST(JsonLoad, ReloadReplacesTheTreeAndRefusalEmptiesIt) {
    JsonProbe j;
    i64 pos = -1;
    ASSERT_TRUE(j.Load("{a:1}", &pos));
    Logged([&] { EXPECT_FALSE(j.Load("{a:01}", &pos)); });
    // In "{a:01}" the digit after the leading zero is at offset 4.
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(j.m_property, nullptr);
    EXPECT_EQ(j.m_text, "");
    // The refused load also dropped the tree of the text accepted before it, so the lookup finds
    // no tree instead of the old value 1.
    EXPECT_EQ(Logged([&] { EXPECT_EQ(j.Get("a", false), ""); }), "GetCheck: m_property is NULL...\n");

    ASSERT_TRUE(j.Load("{b:2}", &pos));
    // The 4 left by the refusal is overwritten by the next success.
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(j.Get("b", true), "2");
    ASSERT_TRUE(j.Load("[3]", &pos));
    // The tree now has an array as its root, and b from the previous text is gone. This is a
    // missing key, not a missing tree, so the message differs and needs the report flag.
    EXPECT_EQ(Logged([&] { EXPECT_EQ(j.Get("b", true), ""); }), "GetCheck: key not found...b\n");
    // An empty text succeeds and still removes the tree that was loaded.
    EXPECT_TRUE(j.Load("", &pos));
    EXPECT_EQ(j.m_property, nullptr);
    EXPECT_EQ(j.Dump(), "");
}

// Callers that don't need the position may pass null, both when the text is accepted and when it
// is refused.
TEST(JsonLoad, NullErrorPositionIsAllowed) {
    JsonLookup j;
    EXPECT_TRUE(j.Load("{a:1}", nullptr));
    EXPECT_EQ(Logged([&] { EXPECT_FALSE(j.Load("[", nullptr)); }),
              "ParseArray: we ran out of data...\n" + kRootArr);
}

// Nested(3, "[", "]") gives "[[[]]]". With an empty close it repeats the opener only, and the
// caller adds the closers.
std::string Nested(u32 depth, const std::string& open, const std::string& close) {
    std::string text;
    for (u32 i = 0; i < depth; ++i)
        text += open;
    for (u32 i = 0; i < depth; ++i)
        text += close;
    return text;
}

// Counts matches that don't overlap, since the search resumes after each one. The line must not be
// empty, because the search would then stay at the same place forever.
std::size_t CountOf(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
        ++n;
    return n;
}

// Tests both sides of the limit, for arrays and for objects: exactly kMaxDepth levels load, one
// more is refused.
TEST(JsonLoad, NestingDeeperThanTheLimitIsRefused) {
    const u32 limit = JsonLookup::kMaxDepth;
    JsonLookup j;
    i64 pos = -1;
    EXPECT_TRUE(j.Load(Nested(limit, "[", "]"), &pos));

    std::string logged = Logged([&] { EXPECT_FALSE(j.Load(Nested(limit + 1, "[", "]"), &pos)); });
    // The opening brackets sit at offsets 0 to limit, and the last of these is the one too many.
    // With a limit of 2, "[[[]]]" would fail at offset 2.
    EXPECT_EQ(pos, limit);
    // Searching backwards from 0 can match only at the start, so this checks that the log begins
    // with the line.
    EXPECT_EQ(logged.rfind("ParseArray: nesting too deep...\n", 0), 0u);
    // Each of the limit arrays already open adds one line as the failure passes outwards.
    EXPECT_EQ(CountOf(logged, kArr), limit);
    EXPECT_EQ(logged.substr(logged.size() - kRootArr.size()), kRootArr);

    // limit objects, each holding the next in member a, the last one a number
    std::string path = "a";
    // Starts at 1 because the path already holds one name, so it ends up with limit names.
    for (u32 i = 1; i < limit; ++i)
        path += ".a";
    const std::string opens = Nested(limit, "{a:", "");
    EXPECT_TRUE(j.Load(opens + "1" + std::string(limit, '}'), &pos));
    EXPECT_EQ(j.Get(path, true), "1");

    logged = Logged([&] { EXPECT_FALSE(j.Load(opens + "{}" + std::string(limit, '}'), &pos)); });
    // Each opener "{a:" is three characters long, so the object that is too deep starts at 3 *
    // limit.
    EXPECT_EQ(pos, 3 * limit);
    EXPECT_EQ(logged.rfind("ParseObject: nesting too deep...\n", 0), 0u);
    EXPECT_EQ(CountOf(logged, kObj), limit);
    EXPECT_EQ(logged.substr(logged.size() - kRootObj.size()), kRootObj);
}

// A length of 2^31 is one more than the largest signed 32-bit value. The test needs over 2 GiB of
// memory for the text.
TEST(JsonLoad, TextTooLongForPositionsIsRefused) {
    std::string text(std::size_t{1} << 31, ' ');
    // With an opening bracket followed by spaces, a parse would fail with a message of ParseArray.
    // The Load message therefore shows that the length is checked first.
    text.front() = '[';
    JsonLookup j;
    i64 pos = -1;
    const std::string logged = Logged([&] { EXPECT_FALSE(j.Load(std::move(text), &pos)); });
    EXPECT_EQ(logged, "Load: text too long...\n");
    // This refusal reports 0, the same position as a success, so only the return value tells them
    // apart.
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(j.Dump(), "");
}

// Strict mode refuses bare names, single quotes and backslash-escaped delimiters at the place
// where the double quote should be. An escaped double quote inside a string is still accepted.
TEST(JsonLoad, StrictReaderTakesOnlyDoubleQuotes) {
    const std::vector<LoadCase> cases = {
        {"{\"a\":\"x\\\"y\",\"b\":[1]}", true, 0, ""},
        {"{a:1}", false, 1, "ParseString: expected a opening doublequote...\n" + kObjName + kRootObj},
        {"{\\\"a\\\":1}", false, 1, "ParseString: expected a opening doublequote...\n" + kObjName + kRootObj},
        {"['x']", false, 1, "ParseString: expected a opening doublequote...\n" + kArr + kRootArr},
    };
    ExpectLoads(cases, true);
}

// Calls the inner step directly. It refuses the empty text that Load accepts, and it leaves the
// position untouched instead of setting it to 0.
TEST(JsonLoad, DeserializeRefusesAnEmptyText) {
    JsonProbe j;
    u32 pos = 9;
    EXPECT_EQ(Logged([&] { EXPECT_FALSE(j.Deserialize(&pos)); }), "Deserialize: NULL arguments...\n");
    EXPECT_EQ(pos, 9u);
}

} // namespace
