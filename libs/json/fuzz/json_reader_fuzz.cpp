// Reader fuzz target. Any input must be read without a crash, a hang or a read outside it;
// whatever reads as an object or array must survive read, write, read, write unchanged:
// both written texts hold the same members (member order follows each hash map and may
// differ) and the two re-read documents are equal. The quiet reader reports nothing, gives a
// reason when it refuses, and accepts only what the reader accepts, as the same document.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <algorithm>

#include "core_assert.h"
#include "json_jnodeio.h"

namespace {

using NS_JSON::JNode;
using NS_JSON::JNodeIO;

bool t_inQuietReader = false;

void fault(const char* what, const std::string& a, const std::string& b);

bool quietHandler(const char*, const char*, int, int, const std::string& message) {
    if (t_inQuietReader) fault("the quiet reader reported a check", message, "");
    return false;
}

std::string text(const GUniqueBuf& b) {
    return b.size() ? std::string(b.chars(), static_cast<std::size_t>(b.size())) : std::string();
}

// The JSON of a node with object members sorted by key: one text per content, whatever the
// hash maps' order. Strings and scalars go through the writer itself.
std::string canonical(const JNode& node) {
    if (node.isObject()) {
        std::vector<const NS_JSON::JObject::value_type*> members;
        for (const auto& m : *node.object()) members.push_back(&m);
        std::sort(members.begin(), members.end(),
                  [](auto* a, auto* b) { return a->first < b->first; });
        std::string out = "{";
        for (auto* m : members) {
            if (out.size() > 1) out += ',';
            out += canonical(JNode(NS_JSON::Val(m->first))) + ":" + canonical(m->second);
        }
        return out + "}";
    }
    if (node.isArray()) {
        std::string out = "[";
        for (const JNode& e : *node.array()) {
            if (out.size() > 1) out += ',';
            out += canonical(e);
        }
        return out + "]";
    }
    JNode wrapper;
    wrapper.append(node);
    std::string t = text(JNodeIO::Save(wrapper));
    return t.substr(1, t.size() - 2);
}

void fault(const char* what, const std::string& a, const std::string& b) {
    std::fprintf(stderr, "json fuzz: %s\n--- first\n%s\n--- second\n%s\n", what, a.c_str(),
                 b.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    NS_CORE::Assert::setFailureHandler(&quietHandler);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        const auto* chars = reinterpret_cast<const char*>(data);
        JNode quiet;
        std::string reason;
        t_inQuietReader = true;
        const bool read = JNodeIO::LoadQuietly(chars, size, quiet, &reason);
        t_inQuietReader = false;
        if (!read && reason.empty()) fault("the quiet reader refused without a reason", "", "");
        JNode loud;
        if (read && !(JNodeIO::Load(chars, size, loud) && loud == quiet))
            fault("the quiet reader accepted what the reader reads otherwise", canonical(quiet),
                  canonical(loud));
    }
    JNode first;
    if (!first.fromJson(data, size)) return 0;
    if (!first.isObject() && !first.isArray()) return 0;

    const std::string t1 = text(JNodeIO::Save(first));
    JNode second;
    if (!JNodeIO::Load(t1, second)) fault("written text does not read back", t1, "");
    const std::string t2 = text(JNodeIO::Save(second));
    JNode third;
    if (!JNodeIO::Load(t2, third)) fault("second written text does not read back", t2, "");
    if (!(second == third)) fault("documents differ after a second round", t1, t2);
    if (t1.size() != t2.size()) fault("written texts differ in length", t1, t2);
    const std::string c2 = canonical(second), c3 = canonical(third);
    if (c2 != c3) fault("written texts differ", c2, c3);
    return 0;
}
