/*
 * Reads the XML model into a SimConfig. ParseSimConfig and LoadSimConfig differ only in where the
 * XML comes from. FromDocument requires an <opcsim> root, reads the vendor and the namespace flag,
 * and then lets Loader walk the element tree recursively. Loader builds the dotted path and the
 * list of branch names side by side, so each item carries both forms. Everything is built in a
 * local SimConfig that is moved into *config only on full success. The first failure stops the
 * walk and sets *error when error is non-null.
 */
#include "opcsim/sim_config.h"

#include <cstring>
#include <pugixml.hpp>
#include <utility>

#include "common/text_codec.h"
#include "opcsim/sim_value.h"

namespace opcsim {

using namespace kestrel;

// A case-sensitive linear scan, so "r8" gives VT_EMPTY.
VARTYPE TypeFromName(std::string_view name) {
    static constexpr std::pair<std::string_view, VARTYPE> kTypes[] = {
        {"I1", VT_I1},     {"I2", VT_I2},     {"I4", VT_I4},     {"I8", VT_I8}, {"UI1", VT_UI1},
        {"UI2", VT_UI2},   {"UI4", VT_UI4},   {"UI8", VT_UI8},   {"R4", VT_R4}, {"R8", VT_R8},
        {"BOOL", VT_BOOL}, {"BSTR", VT_BSTR}, {"DATE", VT_DATE},
    };
    for (const auto& [n, t] : kTypes) {
        if (n == name) return t;
    }
    return VT_EMPTY;
}

namespace {

// "a;b;;c" gives a, b, "", c. A trailing ';' adds no empty entry, and empty input gives an empty
// list.
std::vector<std::string> SplitList(std::string_view s) {
    std::vector<std::string> out;
    while (!s.empty()) {
        const size_t cut = s.find(';');
        out.emplace_back(s.substr(0, cut));
        if (cut == std::string_view::npos) break;
        s.remove_prefix(cut + 1);
    }
    return out;
}

// On an unknown name *shape is left untouched.
bool ParseShape(std::string_view name, SignalShape* shape) {
    static constexpr std::pair<std::string_view, SignalShape> kShapes[] = {
        {"constant", SignalShape::Constant}, {"ramp", SignalShape::Ramp},
        {"sine", SignalShape::Sine},         {"random", SignalShape::Random},
        {"counter", SignalShape::Counter},   {"text", SignalShape::Text},
        {"writes", SignalShape::Writes},
    };
    for (const auto& [n, s] : kShapes) {
        if (n == name) {
            *shape = s;
            return true;
        }
    }
    return false;
}

class Loader {
  public:
    Loader(SimConfig* config, std::string* error) : config_(config), error_(error) {}

    bool Branch(const pugi::xml_node& node, const std::string& path) {
        std::vector<std::string> parts;
        return Branch(node, path, parts);
    }

  private:
    bool Branch(const pugi::xml_node& node, const std::string& path,
                std::vector<std::string>& parts) {
        // Unknown tags are skipped silently. Alarms count only at the root; an <alarm> inside a
        // branch is ignored.
        for (const pugi::xml_node& child : node.children()) {
            const std::string_view tag = child.name();
            const std::string name = child.attribute("name").as_string();
            if (tag == "branch") {
                if (name.empty()) return Fail("a branch without a name");
                parts.push_back(name);
                // The path and parts grow together. A branch named "Line.A" under Plant gives the
                // path "Plant.Line.A" but the parts {"Plant","Line.A"}.
                const bool ok = Branch(child, path.empty() ? name : path + "." + name, parts);
                // Popped after the recursion, so the following siblings see their own parent's
                // parts.
                parts.pop_back();
                if (!ok) return false;
            } else if (tag == "item") {
                if (!Item(child, path, parts)) return false;
            } else if (tag == "alarm" && path.empty()) {
                if (!Alarm(child)) return false;
            }
        }
        return true;
    }

    bool Fail(std::string what) {
        if (error_) *error_ = std::move(what);
        return false;
    }

    bool Item(const pugi::xml_node& node, const std::string& path,
              const std::vector<std::string>& parts) {
        SimItemDef d;
        d.name = node.attribute("name").as_string();
        if (d.name.empty()) return Fail("an item without a name under '" + path + "'");
        d.branchPath = path;
        d.branchParts = parts;
        // Without an id attribute the id is the path plus the name, so Temperature under
        // Plant.Boiler becomes "Plant.Boiler.Temperature".
        d.itemId = node.attribute("id").as_string(path.empty() ? d.name.c_str()
                                                               : (path + "." + d.name).c_str());
        const std::string type = node.attribute("type").as_string("R8");
        d.type = TypeFromName(type);
        if (d.type == VT_EMPTY) return Fail("item " + d.itemId + ": unknown type " + type);
        d.arrayLength = node.attribute("array").as_uint(0);
        // array="4" with type I4 stores VT_I4 | VT_ARRAY together with a length of 4.
        if (d.arrayLength > 0) d.type = static_cast<VARTYPE>(d.type | VT_ARRAY);
        const std::string access = node.attribute("access").as_string("r");
        // The letters may appear anywhere and in any order ("rw", "wr"). A value with neither
        // letter gives no rights at all.
        d.accessRights = (access.find('r') != std::string::npos ? OPC_READABLE : 0) |
                         (access.find('w') != std::string::npos ? OPC_WRITEABLE : 0);
        if (!ParseShape(node.attribute("signal").as_string("constant"), &d.shape)) {
            return Fail("item " + d.itemId + ": unknown signal " +
                        node.attribute("signal").as_string());
        }
        d.min = node.attribute("min").as_double(0);
        // Records whether max was given, since max defaults to 100 either way.
        d.hasMax = !node.attribute("max").empty();
        d.max = node.attribute("max").as_double(100);
        // The default is 1 s for counters and 10 s for every other shape. An explicit 0 or a
        // negative value fails just below.
        d.periodSeconds =
            node.attribute("period").as_double(d.shape == SignalShape::Counter ? 1 : 10);
        if (d.periodSeconds <= 0) return Fail("item " + d.itemId + ": period must be above 0");
        d.offsetSeconds = node.attribute("offset").as_double(0);
        // start falls back to the value attribute, then to 0.
        d.start = node.attribute("start").as_double(node.attribute("value").as_double(0));
        d.step = node.attribute("step").as_double(1);
        // values falls back to value, so value="on;off" gives the two texts "on" and "off".
        d.texts =
            SplitList(node.attribute("values").as_string(node.attribute("value").as_string("")));
        d.description = node.attribute("description").as_string();
        for (const pugi::xml_node& p : node.children("path"))
            d.accessPaths.emplace_back(p.text().as_string());
        config_->items.push_back(std::move(d));
        return true;
    }

    bool Alarm(const pugi::xml_node& node) {
        SimAlarmDef a;
        a.source = node.attribute("source").as_string();
        if (a.source.empty()) return Fail("an alarm without a source");
        a.condition = node.attribute("condition").as_string();
        // subcondition defaults to the condition name.
        a.subcondition = node.attribute("subcondition").as_string(a.condition.c_str());
        a.message = node.attribute("message").as_string();
        a.severity = node.attribute("severity").as_uint(500);
        a.category = node.attribute("category").as_uint(1);
        // Any kind other than exactly "simple" is a condition event.
        a.condition_event =
            std::strcmp(node.attribute("kind").as_string("condition"), "simple") != 0;
        // Only condition events can require an acknowledgement.
        a.ackRequired = a.condition_event && node.attribute("ack").as_bool(false);
        a.periodSeconds = node.attribute("period").as_double(0);
        a.activeSeconds = node.attribute("active").as_double(0);
        for (const pugi::xml_node& attr : node.children("attr")) {
            VARIANT v;
            const VARTYPE t = TypeFromName(attr.attribute("type").as_string("BSTR"));
            // Each attribute value is handed to MakeScalar as text along with the named type,
            // which defaults to BSTR. An unknown type name or a failed conversion rejects the
            // whole file.
            if (t == VT_EMPTY ||
                FAILED(MakeScalar(t, Scalar::Str(Utf8ToUtf16(attr.attribute("value").as_string())),
                                  &v))) {
                return Fail("alarm " + a.source + ": bad attribute");
            }
            a.attributes.push_back(std::move(v));
        }
        config_->alarms.push_back(std::move(a));
        return true;
    }

    SimConfig* config_;
    std::string* error_;
};

bool FromDocument(const pugi::xml_document& doc, SimConfig* config, std::string* error) {
    const pugi::xml_node root = doc.child("opcsim");
    if (!root) {
        if (error) *error = "no <opcsim> element";
        return false;
    }
    // Built in a local copy, so a failure anywhere leaves the caller's config as it was.
    SimConfig c;
    c.vendor = root.attribute("vendor").as_string(c.vendor.c_str());
    // Only the exact text "flat" selects a flat namespace.
    c.flat = std::strcmp(root.attribute("namespace").as_string("hierarchical"), "flat") == 0;
    if (!Loader(&c, error).Branch(root, "")) return false;
    *config = std::move(c);
    return true;
}

}  // namespace

bool ParseSimConfig(std::string_view xml, SimConfig* config, std::string* error) {
    pugi::xml_document doc;
    const pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size());
    if (!r) {
        if (error) *error = r.description();
        return false;
    }
    return FromDocument(doc, config, error);
}

bool LoadSimConfig(const std::string& path, SimConfig* config, std::string* error) {
    pugi::xml_document doc;
    const pugi::xml_parse_result r = doc.load_file(path.c_str());
    if (!r) {
        // The file path prefixes the parser's message, unlike ParseSimConfig.
        if (error) *error = path + ": " + r.description();
        return false;
    }
    return FromDocument(doc, config, error);
}

}  // namespace opcsim
