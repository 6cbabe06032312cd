#include "core/xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <limits>
#include <mutex>

namespace vidloom::xml {
namespace {

const xmlNode* node_of(const void* node) { return static_cast<const xmlNode*>(node); }

std::string_view view(const xmlChar* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

bool matches(const xmlNode* node, std::string_view local_name, std::optional<std::string_view> ns) {
    if (node->type != XML_ELEMENT_NODE || view(node->name) != local_name) return false;
    if (!ns) return true;
    return view(node->ns ? node->ns->href : nullptr) == *ns;
}

void collect_text(const xmlNode* node, std::string& out) {
    for (const xmlNode* child = node->children; child; child = child->next) {
        if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
            out += view(child->content);
        } else if (child->type == XML_ELEMENT_NODE) {
            collect_text(child, out);
        }
        // Entity references are left out on purpose: their content is never expanded.
    }
}

void collect_descendants(const xmlNode* node, std::string_view local_name, std::optional<std::string_view> ns,
                         std::vector<Element>& out, const auto& make) {
    for (const xmlNode* child = node->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        if (matches(child, local_name, ns)) out.push_back(make(child));
        collect_descendants(child, local_name, ns, out, make);
    }
}

// Silences libxml2's default habit of printing parse errors to stderr.
void ignore_error(void*, const char*, ...) {}

}  // namespace

std::string_view Element::name() const { return view(node_of(node_)->name); }

std::string_view Element::ns() const {
    const xmlNode* node = node_of(node_);
    return view(node->ns ? node->ns->href : nullptr);
}

bool Element::is(std::string_view local_name, std::optional<std::string_view> ns) const {
    return matches(node_of(node_), local_name, ns);
}

std::string Element::text() const {
    std::string out;
    collect_text(node_of(node_), out);
    return out;
}

std::optional<std::string> Element::attribute(std::string_view name) const {
    for (const xmlAttr* attr = node_of(node_)->properties; attr; attr = attr->next) {
        if (attr->ns || view(attr->name) != name) continue;
        std::string value;
        for (const xmlNode* child = attr->children; child; child = child->next) {
            if (child->type == XML_TEXT_NODE) value += view(child->content);
        }
        return value;
    }
    return std::nullopt;
}

std::vector<Element> Element::children() const {
    std::vector<Element> out;
    for (const xmlNode* child = node_of(node_)->children; child; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) out.push_back(Element(child));
    }
    return out;
}

std::vector<Element> Element::children(std::string_view local_name, std::optional<std::string_view> ns) const {
    std::vector<Element> out;
    for (const xmlNode* child = node_of(node_)->children; child; child = child->next) {
        if (matches(child, local_name, ns)) out.push_back(Element(child));
    }
    return out;
}

std::optional<Element> Element::child(std::string_view local_name, std::optional<std::string_view> ns) const {
    for (const xmlNode* child = node_of(node_)->children; child; child = child->next) {
        if (matches(child, local_name, ns)) return Element(child);
    }
    return std::nullopt;
}

std::vector<Element> Element::descendants(std::string_view local_name, std::optional<std::string_view> ns) const {
    std::vector<Element> out;
    collect_descendants(node_of(node_), local_name, ns, out, [](const xmlNode* node) { return Element(node); });
    return out;
}

void Document::Free::operator()(void* doc) const { xmlFreeDoc(static_cast<xmlDoc*>(doc)); }

Document Document::parse(std::string_view text) {
    static std::once_flag init;
    std::call_once(init, [] {
        xmlInitParser();
        xmlSetGenericErrorFunc(nullptr, ignore_error);
    });
    if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) throw ParseError("XML answer too large");
    // No XML_PARSE_NOENT (entities stay unexpanded), no DTD loading, no network.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, options);
    if (!doc) {
        const xmlError* error = xmlGetLastError();
        std::string detail = error && error->message ? error->message : "not well-formed";
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
        throw ParseError("invalid XML: " + detail);
    }
    Document document(doc);
    // A peer has no business declaring entities; refusing them outright keeps any
    // expansion trick (billion laughs, external files) from ever mattering.
    if (doc->intSubset && (doc->intSubset->entities || doc->intSubset->pentities)) {
        throw ParseError("invalid XML: entity declarations are not accepted");
    }
    if (!xmlDocGetRootElement(doc)) throw ParseError("invalid XML: no document element");
    return document;
}

Element Document::root() const { return Element(xmlDocGetRootElement(static_cast<xmlDoc*>(doc_.get()))); }

}  // namespace vidloom::xml
