/*
 * Loads small documents and checks what can be done with the tree afterwards: looking up values
 * and types by path, deleting nodes, and writing the tree out as compact JSON or XML. Lookups
 * return pieces of the loaded text, while Dump walks the nodes, so the two differ once DeleteKey
 * has removed something. The Loaded helper parses in its constructor, and Logged captures the
 * messages, which depend on a report flag for missing keys but not for a missing tree.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_probe.h"

namespace {

// The element at index 0 of e is a number without members, and the one at index 1 is an object, so
// paths can succeed and fail at each kind of node.
const std::string kNested = "{d:{e:[10,{f:'g'}]}}";

// A probe that is ready for queries once constructed. It uses EXPECT because the ASSERT macros
// return from the function and can't be used in a constructor; a failed load is therefore
// reported, but the test goes on with an empty reader.
struct Loaded : JsonProbe {
    explicit Loaded(const std::string& text) {
        i64 pos = -1;
        EXPECT_TRUE(Load(text, &pos)) << text;
    }
};

// For a path that isn't found, value is empty and type is 0, as the lookups reset both.
struct PathCase {
    std::string path;
    bool found;
    std::string value;
    i32 type;
};

// Runs each path through GetCheck, Get and GetType, which must agree on the result and on the
// message.
TEST(JsonQuery, PathsOfANestedDocument) {
    // Names are separated by dots and an index follows in brackets: "d.e[1].f" goes from d to e,
    // to its second element, to f. The index 4294967296 is 2^32, which would become 0 if cut to 32
    // bits and wrongly find 10. Names are case-sensitive, and an empty path means the root.
    const std::vector<PathCase> cases = {
        {"d.e[0]", true, "10", kJsonNumber},
        {"d.e[1].f", true, "g", kJsonString},
        {"d.e", true, "[10,{f:'g'}]", kJsonArray},
        {"d", true, "{e:[10,{f:'g'}]}", kJsonObject},
        {"", true, kNested, kJsonObject},
        // the index is read as an unsigned decimal: white space and a sign
        // before it are taken, reading stops at the first non-digit
        {"d.e[ 1].f", true, "g", kJsonString},
        {"d.e[+1].f", true, "g", kJsonString},
        {"d.e[1x].f", true, "g", kJsonString},
        {"d.e[-0]", true, "10", kJsonNumber},
        {"d.e[2]", false, "", 0},
        {"d.e.f", false, "", 0},
        {"d.x", false, "", 0},
        {"d.e[]", false, "", 0},
        {"d.e[", false, "", 0},
        {"d.e[x]", false, "", 0},
        {"d.e[-1]", false, "", 0},
        {"d.e[4294967296]", false, "", 0},
        {"d.e[0].f", false, "", 0},
        {"d.e[1].f.g", false, "", 0},
        {"d..e", false, "", 0},
        {"d.", false, "", 0},
        {"e", false, "", 0},
        {"D", false, "", 0},
    };
    Loaded j(kNested);
    for (const PathCase& c : cases) {
        SCOPED_TRACE("path: " + c.path);
        // The flag may change only the log, never the result.
        for (bool report : {true, false}) {
            // Both outputs start with values that no row expects, so a lookup that leaves them
            // unwritten fails.
            std::string value = "stale";
            i32 type = -1;
            bool found = false;
            const std::string logged = Logged([&] { found = j.GetCheck(c.path, &value, &type, report); });
            EXPECT_EQ(found, c.found);
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(logged, c.found || !report ? "" : "GetCheck: key not found..." + c.path + "\n");
            // Get with the same flag must print exactly what GetCheck printed.
            EXPECT_EQ(Logged([&] { EXPECT_EQ(j.Get(c.path, report), c.value); }), logged);
        }
        // GetType takes no flag and reports a missing key in each case.
        std::string typeLogged = Logged([&] { EXPECT_EQ(j.GetType(c.path), c.type); });
        EXPECT_EQ(typeLogged, c.found ? "" : "GetCheck: key not found..." + c.path + "\n");
    }
}

// An inner array has no name, so its step in the path is an empty name with an index. In
// "m[1].[1].[0]" the steps give [3,[4]], then [4], then 4.
TEST(JsonQuery, NestedArraysAreIndexedByAnEmptyName) {
    const std::vector<PathCase> cases = {
        {"m[0].[1]", true, "2", kJsonNumber},
        {"m[1].[1].[0]", true, "4", kJsonNumber},
        {"m[1].[1]", true, "[4]", kJsonArray},
        {"m[1].[2]", false, "", 0},
        {"m[1].x", false, "", 0},
    };
    Loaded j("{m:[[1,2],[3,[4]]]}");
    for (const PathCase& c : cases) {
        SCOPED_TRACE("path: " + c.path);
        std::string value;
        i32 type = -1;
        EXPECT_EQ(j.GetCheck(c.path, &value, &type, false), c.found);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(type, c.type);
    }
}

// Elements of a root array are unnamed too, so ".a" has an empty first step that matches {a:6} and
// then goes on to a. Plain "a" doesn't look inside the elements.
TEST(JsonQuery, RootArrayElementsAnswerOnlyToAnEmptyName) {
    Loaded j("[{a:6},5]");
    EXPECT_EQ(j.Get(".a", false), "6");
    EXPECT_EQ(j.Get("a", false), "");
    EXPECT_EQ(j.GetType(""), kJsonArray);
    // A wholly empty path is the root itself, not an empty name that would match the first
    // element.
    EXPECT_EQ(j.Get("", false), "[{a:6},5]");
}

// The path uses the bare name however the text delimits it, and of two equal names the first
// answers.
TEST(JsonQuery, NameFormsAndDuplicates) {
    for (const std::string text :
         {"{a:1}", "{'a':1}", "{\"a\":1}", "{\\\"a\\\":1}", "{\\'a\\':1}", "{a:1,a:2}"}) {
        SCOPED_TRACE("text: " + text);
        Loaded j(text);
        EXPECT_EQ(j.Get("a", true), "1");
        std::string name = "stale";
        EXPECT_TRUE(j.GetProperty(j.m_property->firstChild, &name));
        EXPECT_EQ(name, "a");
        // The name still holds "a" from the call above, so the empty result shows that the unnamed
        // root overwrites it.
        EXPECT_TRUE(j.GetProperty(j.m_property, &name));
        EXPECT_EQ(name, "");
    }
}

TEST(JsonQuery, ValuesKeepEscapesAndGetJsonUnescapesQuotes) {
    struct ValueCase {
        std::string text, get, getJson;
    };
    // In x\"y the first double quote is escaped, so GetJson gives x"y. In q"r\"s the first one is
    // plain, so the later \" stays as it is. The same rule keeps an array unchanged when its first
    // quote opens a string.
    const std::vector<ValueCase> cases = {
        {"{\"a\":\"x\\\"y\"}", "x\\\"y", "x\"y"},
        {"{\"a\":\"\\u00e9\"}", "\\u00e9", "\\u00e9"},
        {"{a:'\\\"x\\\" and \\\"y\\\"'}", "\\\"x\\\" and \\\"y\\\"", "\"x\" and \"y\""},
        // only a first double quote that is escaped starts the replacement
        {"{a:'q\"r\\\"s'}", "q\"r\\\"s", "q\"r\\\"s"},
        {"{a:\\\"xy\\\"}", "xy", "xy"},
        {"{a:\\'x\\\"y\\'}", "x\\\"y", "x\"y"},
        {"{a:''}", "", ""},
        {"{a:\\\"\\\"}", "", ""},
        {"{a:[ 1 , \"\\\"\" ]}", "[ 1 , \"\\\"\" ]", "[ 1 , \"\\\"\" ]"},
        {"{a:-2.5e+3}", "-2.5e+3", "-2.5e+3"},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        Loaded j(c.text);
        EXPECT_EQ(j.Get("a", true), c.get);
        EXPECT_EQ(j.GetJson("a"), c.getJson);
    }
    Loaded j(cases[0].text);
    EXPECT_EQ(Logged([&] { EXPECT_EQ(j.GetJson("b"), ""); }), "GetCheck: key not found...b\n");
}

TEST(JsonQuery, TypeCodes) {
    Loaded j("{s:'x',b:false,n:0,u:null,a:[],o:{}}");
    const std::vector<std::pair<std::string, i32>> cases = {
        {"s", kJsonString}, {"b", kJsonBoolean}, {"n", kJsonNumber}, {"u", kJsonNull},
        {"a", kJsonArray},  {"o", kJsonObject},  {"", kJsonObject},
    };
    for (const auto& [path, type] : cases)
        EXPECT_EQ(j.GetType(path), type) << path;
    // GetType reports the missing key, while Get with a false flag on the next line stays silent.
    EXPECT_EQ(Logged([&] { EXPECT_EQ(j.GetType("zz"), 0); }), "GetCheck: key not found...zz\n");
    EXPECT_EQ(Logged([&] { EXPECT_EQ(j.Get("zz", false), ""); }), "");
}

// Without a tree the message comes out even with the flag off. Dump and GetXml return an empty
// text, and GetXml doesn't even write the root tag it is given.
TEST(JsonQuery, EmptyReaderReportsWhateverTheFlag) {
    JsonLookup j;
    const std::string kNoTree = "GetCheck: m_property is NULL...\n";
    std::string value;
    i32 type = 0;
    EXPECT_EQ(Logged([&] { EXPECT_FALSE(j.GetCheck("a", &value, &type, false)); }), kNoTree);
    EXPECT_EQ(Logged([&] { EXPECT_EQ(j.Get("", false), ""); }), kNoTree);
    EXPECT_EQ(Logged([&] { EXPECT_EQ(j.GetJson("a"), ""); }), kNoTree);
    EXPECT_EQ(Logged([&] { EXPECT_EQ(j.GetType("a"), 0); }), kNoTree);
    EXPECT_EQ(Logged([&] { EXPECT_FALSE(j.DeleteKey("a", false)); }), kNoTree);
    // The empty path fails here, although it succeeds on a loaded tree.
    EXPECT_EQ(Logged([&] { EXPECT_FALSE(j.DeleteKey("", false)); }), kNoTree);
    EXPECT_EQ(j.Dump(), "");
    EXPECT_EQ(j.GetXml("dev"), "");
}

// The node functions check for null themselves and log it, though no flag is passed.
TEST(JsonQuery, NullNodesAreRefused) {
    Loaded j("{a:1}");
    std::string text;
    i32 type = 0;
    EXPECT_EQ(Logged([&] { EXPECT_FALSE(j.GetProperty(nullptr, &text)); }),
              "GetProperty: NULL argument...\n");
    EXPECT_EQ(Logged([&] { EXPECT_FALSE(j.GetValue(nullptr, &text, &type)); }),
              "GetValue: NULL argument...\n");
}

TEST(JsonQuery, UnparsedNodeIsAnUnexpectedError) {
    // A node with no type is never left in a loaded tree; one made by hand
    // shows how the lookups treat it.
    Loaded j("{a:1,b:2}");
    Property* b = j.m_property->firstChild->next;
    // The name still matches, so the lookup reaches the node and fails only when it reads the
    // value. That gives a message of its own, printed although the flag is off.
    b->type = kJsonNone;
    std::string value = "stale";
    i32 type = -1;
    EXPECT_EQ(Logged([&] { EXPECT_FALSE(j.GetCheck("b", &value, &type, false)); }),
              "GetCheck: unexpected error...b\n");
    EXPECT_EQ(value, "");
    EXPECT_EQ(type, 0);
    // DeleteKey logs this failure under its own name, without the GetCheck line.
    EXPECT_EQ(Logged([&] { EXPECT_FALSE(j.DeleteKey("b", false)); }), "DeleteKey: unexpected error...b\n");
    EXPECT_EQ(j.Get("a", true), "1");
}

// Removing the first element makes the next one the head of the chain, so it has to take over the
// first-child mark and the link to the parent.
TEST(JsonQuery, DeleteKeyUnlinksAndFreesTheNode) {
    Loaded j(kNested);
    EXPECT_TRUE(j.DeleteKey("d.e[0]", true));
    // The loaded text is unchanged, the tree is not.
    EXPECT_EQ(j.Get("d.e", true), "[10,{f:'g'}]");
    EXPECT_EQ(j.Dump(), "{\"d\":{\"e\":[{\"f\":\"g\"}]}}");
    // Indexes count the nodes that remain, so the object moved from index 1 to 0.
    EXPECT_EQ(j.Get("d.e[0].f", true), "g");
    EXPECT_EQ(j.Get("d.e[1].f", false), "");
    // Goes from the root to d and then to e, whose only element is now the object.
    const Property* e = j.m_property->firstChild->firstChild;
    const Property* obj = e->firstChild;
    ASSERT_NE(obj, nullptr);
    EXPECT_TRUE(obj->isFirstChild);
    EXPECT_EQ(obj->parentOrPrevious, e);
    EXPECT_EQ(obj->next, nullptr);
    EXPECT_EQ(j.GetXml(""), "<o><o:d><a:e><o><s:f>g</s:f></o></a:e></o:d></o>");
}

// Covers the first, middle and last place in a chain, a node with a subtree, and a node without
// siblings. Of two equal names only the first is removed.
TEST(JsonQuery, DeleteKeyAtEachPlaceOfAChain) {
    struct DeleteCase {
        std::string text, path, dump;
    };
    const std::vector<DeleteCase> cases = {
        {"{a:1,b:2,c:3}", "b", "{\"a\":1,\"c\":3}"},
        {"{a:1,b:2,c:3}", "c", "{\"a\":1,\"b\":2}"},
        {"{a:1,b:2,c:3}", "a", "{\"b\":2,\"c\":3}"},
        {"{a:1,a:2}", "a", "{\"a\":2}"},
        {"{a:{x:[1,{y:2}]},b:3}", "a", "{\"b\":3}"},
        {"{a:[1,2,3]}", "a[1]", "{\"a\":[1,3]}"},
        {"{a:[1,2,3]}", "a[2]", "{\"a\":[1,2]}"},
        // the only member or element leaves its container empty
        {"{d:{e:1}}", "d.e", "{\"d\":{}}"},
        {"{e:[7]}", "e[0]", "{\"e\":[]}"},
        {"{a:1}", "a", "{}"},
        {"[{a:1}]", ".a", "[{}]"},
    };
    for (const DeleteCase& c : cases) {
        SCOPED_TRACE(c.text + " without " + c.path);
        Loaded j(c.text);
        EXPECT_TRUE(j.DeleteKey(c.path, true));
        EXPECT_EQ(j.Dump(), c.dump);
        // The root's value is still cut from the loaded text, so it shows the deleted part.
        EXPECT_EQ(j.Get("", true), c.text);
        // Every chain is still consistently linked.
        std::vector<const Property*> todo = {j.m_property};
        // Walks the tree with a list of nodes still to visit, so the check needs no recursion.
        while (!todo.empty()) {
            const Property* p = todo.back();
            todo.pop_back();
            // Starts as the parent, because that is what the first child's parentOrPrevious must
            // point to; after that it is the sibling just visited.
            const Property* previous = p;
            for (const Property* child = p->firstChild; child; previous = child, child = child->next) {
                EXPECT_EQ(child->isFirstChild, child == p->firstChild);
                EXPECT_EQ(child->parentOrPrevious, previous);
                todo.push_back(child);
            }
        }
    }
}

// An emptied object stays in the tree as a node of the same type, with no first child.
TEST(JsonQuery, DeleteKeyOfTheOnlyMemberKeepsTheContainer) {
    Loaded j("{d:{e:1},f:2}");
    EXPECT_TRUE(j.DeleteKey("d.e", true));
    EXPECT_EQ(j.GetType("d"), kJsonObject);
    EXPECT_EQ(j.m_property->firstChild->firstChild, nullptr);
    EXPECT_EQ(Logged([&] { EXPECT_EQ(j.Get("d.e", true), ""); }), "GetCheck: key not found...d.e\n");
    EXPECT_EQ(j.Get("f", true), "2");
    EXPECT_EQ(j.Dump(), "{\"d\":{},\"f\":2}");
    // A node without children is rendered in XML by its loaded text.
    EXPECT_EQ(j.GetXml("r"), "<r><o:d>{e:1}</o:d><n:f>2</n:f></r>");
    EXPECT_TRUE(j.DeleteKey("d", true));
    EXPECT_TRUE(j.DeleteKey("f", true));
    EXPECT_EQ(j.Dump(), "{}");
    // Deleting the same key twice fails the second time with the message of a missing key, since
    // DeleteKey looks the path up first.
    EXPECT_EQ(Logged([&] { EXPECT_FALSE(j.DeleteKey("f", true)); }), "GetCheck: key not found...f\n");
}

TEST(JsonQuery, DeleteKeyThatFindsNothing) {
    Loaded j(kNested);
    EXPECT_EQ(Logged([&] { EXPECT_FALSE(j.DeleteKey("d.e[2]", true)); }),
              "GetCheck: key not found...d.e[2]\n");
    EXPECT_EQ(Logged([&] { EXPECT_FALSE(j.DeleteKey("d.x", false)); }), "");
    // The empty path returns true but removes nothing, as the dump below shows. A true result
    // therefore doesn't prove that the tree changed.
    EXPECT_TRUE(j.DeleteKey("", true));
    EXPECT_EQ(j.Dump(), "{\"d\":{\"e\":[10,{\"f\":\"g\"}]}}");
}

// Names and strings come out in plain double quotes whatever delimiters they had, and white space
// between tokens is dropped. Numbers, literals and inner escapes are copied as they were.
TEST(JsonQuery, DumpWritesCompactDoubleQuotedText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{'a' : 'x', b:[1, 2]}", "{\"a\":\"x\",\"b\":[1,2]}"},
        {"{}", "{}"},
        {"{ }", "{}"},
        {"[ ]", "[]"},
        {"[[],{},[[]]]", "[[],{},[[]]]"},
        {"{a:true,b:null,c:-1.5e3,d:false}", "{\"a\":true,\"b\":null,\"c\":-1.5e3,\"d\":false}"},
        {"{\\\"a\\\":\\'x\\\"y\\', b:\"\\u00e9\"}", "{\"a\":\"x\\\"y\",\"b\":\"\\u00e9\"}"},
        {" [ { a : 1 } , 2 ] ", "[{\"a\":1},2]"},
    };
    for (const auto& [text, dump] : cases) {
        Loaded j(text);
        EXPECT_EQ(j.Dump(), dump) << text;
    }
}

// A member's tag is a letter for its type, a colon and its name, as in <s:a>. An unnamed element
// is <o> for an object, <a> for an array and <z> for the rest. The given root name is used only
// for a root object, with <o> if it is empty; a root array is written as <a>. Empty containers
// show their text.
TEST(JsonQuery, XmlRendering) {
    struct XmlCase {
        std::string text, root, xml;
    };
    const std::vector<XmlCase> cases = {
        {"{a:'x',b:[1,{c:null}]}", "dev", "<dev><s:a>x</s:a><a:b><z>1</z><o><u:c>null</u:c></o></a:b></dev>"},
        {"{e:{}}", "dev", "<dev><o:e>{}</o:e></dev>"},
        {"{a:1}", "", "<o><n:a>1</n:a></o>"},
        {"{f:false,g:[]}", "r", "<r><b:f>false</b:f><a:g>[]</a:g></r>"},
        {"[true,'t',null,[2]]", "dev", "<a><z>true</z><z>t</z><z>null</z><a><z>2</z></a></a>"},
        {"{}", "dev", "<dev>{}</dev>"},
        // nothing is escaped
        {"{a:'<&>'}", "x", "<x><s:a><&></s:a></x>"},
    };
    for (const XmlCase& c : cases) {
        Loaded j(c.text);
        EXPECT_EQ(j.GetXml(c.root), c.xml) << c.text;
    }
}

// Replaces in place from left to right and goes on after the inserted text. That is why "aa" with
// a replaced by aa ends as "aaaa" instead of growing without end, and "aaa" with aa replaced by b
// gives "ba". An empty search text changes nothing.
TEST(JsonQuery, StringReplaceAll) {
    struct ReplaceCase {
        std::string text, find, replacement, result;
    };
    const std::vector<ReplaceCase> cases = {
        {"aa", "a", "aa", "aaaa"},
        {"abc", "", "x", "abc"},
        {"aaa", "aa", "b", "ba"},
        {"abcb", "b", "", "ac"},
        {"x\\\"y\\\"", "\\\"", "\"", "x\"y\""},
        {"", "a", "b", ""},
    };
    for (const ReplaceCase& c : cases) {
        std::string text = c.text;
        JsonLookup::stringReplaceAll(text, c.find, c.replacement);
        EXPECT_EQ(text, c.result) << c.text << " / " << c.find << " / " << c.replacement;
    }
}

} // namespace
