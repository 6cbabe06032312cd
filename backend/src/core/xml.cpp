/*
 * Wraps libxml2 for two ways of reading XML. Document::parse builds a whole tree that Element
 * walks by raw node pointer. for_each_top_child pulls bytes through a callback reader, expands one
 * depth-1 element at a time and hands it to a visitor. Both refuse documents whose internal subset
 * declares entities, and both turn libxml2 failures into ParseError carrying libxml2's last
 * message. An Element owns nothing and is valid only while its tree or the reader's current
 * position lives.
 */
#include "core/xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include <cstring>
#include <exception>
#include <limits>
#include <mutex>

namespace vidloom::xml {
namespace {

const xmlNode* node_of(const void* node) { return static_cast<const xmlNode*>(node); }

// A null libxml2 string becomes an empty view, so an element without a namespace reports ns() as
// "" and matches an ns of "".
std::string_view view(const xmlChar* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// Without `ns` only the local name counts, so <a:item> and <b:item> both match "item". With `ns`,
// the namespace URI must equal it exactly.
bool matches(const xmlNode* node, std::string_view local_name, std::optional<std::string_view> ns) {
    if (node->type != XML_ELEMENT_NODE || view(node->name) != local_name) return false;
    if (!ns) return true;
    return view(node->ns ? node->ns->href : nullptr) == *ns;
}

// Appends in document order by recursing into each child element before the next sibling:
// <a>x<b>y</b>z</a> gives "xyz". Comments and processing instructions add nothing.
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

// Pre-order walk: a matching element is added before its own matching descendants. The element the
// walk starts from is never tested itself.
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
    // Only attributes without a namespace match, so "href" finds href but not xlink:href. The
    // first match is returned.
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
    // xmlReadMemory takes an int length, so text above INT_MAX bytes is refused here rather than
    // cut short by the cast.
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
    // The tree is owned from here on, so a ParseError thrown by the checks below frees it through
    // Free.
    Document document(doc);
    // A peer has no business declaring entities; refusing them outright keeps any
    // expansion trick (billion laughs, external files) from ever mattering.
    if (doc->intSubset && (doc->intSubset->entities || doc->intSubset->pentities)) {
        throw ParseError("invalid XML: entity declarations are not accepted");
    }
    // Refusing a rootless document here means root() always returns a real node.
    if (!xmlDocGetRootElement(doc)) throw ParseError("invalid XML: no document element");
    return document;
}

namespace {

void init_library() {
    static std::once_flag init;
    std::call_once(init, [] {
        xmlInitParser();
        xmlSetGenericErrorFunc(nullptr, ignore_error);
    });
}

struct ReaderFree {
    void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};

struct PullState {
    const Pull* pull;
    std::exception_ptr failure;
};

// libxml2 reads the return as a byte count, with 0 for end of input and -1 for an error. A pull
// that returns at most `size` keeps the cast within int.
int pull_bytes(void* context, char* buffer, int size) {
    auto* state = static_cast<PullState*>(context);
    try {
        return static_cast<int>((*state->pull)(buffer, static_cast<size_t>(size)));
    } catch (...) {
        // Exceptions must not cross libxml2's C frames: kept, the parse fails, and it is rethrown after.
        state->failure = std::current_exception();
        return -1;
    }
}

int close_nothing(void*) { return 0; }

// An exception stored by pull_bytes is rethrown first, so the caller sees the real cause rather
// than libxml2's message about the cut-off input.
[[noreturn]] void reader_failed(const PullState& state) {
    if (state.failure) std::rethrow_exception(state.failure);
    const xmlError* error = xmlGetLastError();
    std::string detail = error && error->message ? error->message : "not well-formed";
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    throw ParseError("invalid XML: " + detail);
}

}  // namespace

void for_each_top_child(const Pull& pull, std::string_view local_name, std::string_view ns,
                        const std::function<void(const Element&)>& visit) {
    init_library();
    PullState state{&pull, nullptr};
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::unique_ptr<xmlTextReader, ReaderFree> reader(
        xmlReaderForIO(pull_bytes, close_nothing, &state, nullptr, nullptr, options));
    if (!reader) throw ParseError("invalid XML: the reader could not start");
    bool seen_root = false;
    // The reader returns 1 for a node read, 0 at the end and -1 on error; the loop stops on either
    // of the last two.
    int status = xmlTextReaderRead(reader.get());
    while (status == 1) {
        if (xmlTextReaderNodeType(reader.get()) != XML_READER_TYPE_ELEMENT) {
            status = xmlTextReaderRead(reader.get());
            continue;
        }
        if (!seen_root) {
            // The internal subset, if any, has been read by now: the same refusal as parse().
            seen_root = true;
            // Through the current node, not xmlTextReaderCurrentDoc(): that one hands the document over to
            // the caller, and the reader would then never free it.
            const xmlNode* current = xmlTextReaderCurrentNode(reader.get());
            const xmlDoc* doc = current ? current->doc : nullptr;
            if (doc && doc->intSubset && (doc->intSubset->entities || doc->intSubset->pentities)) {
                throw ParseError("invalid XML: entity declarations are not accepted");
            }
        }
        // The root sits at depth 0, so depth 1 selects its direct children. A missing namespace
        // URI reads as "", which `ns` must then equal.
        if (xmlTextReaderDepth(reader.get()) == 1 && view(xmlTextReaderConstLocalName(reader.get())) == local_name &&
            view(xmlTextReaderConstNamespaceUri(reader.get())) == ns) {
            // Builds the current element's whole subtree in the reader's memory; null means
            // reading that subtree failed.
            xmlNode* node = xmlTextReaderExpand(reader.get());
            if (!node) reader_failed(state);
            // visit runs in this frame, outside any libxml2 callback, so an exception it throws
            // unwinds normally and the reader's unique_ptr frees the reader.
            visit(Element(node));
            // On past the element; the reader frees what it has left behind.
            status = xmlTextReaderNext(reader.get());
            continue;
        }
        status = xmlTextReaderRead(reader.get());
    }
    if (status < 0) reader_failed(state);
    // Input that ended without any element node is refused, as parse() refuses a rootless
    // document.
    if (!seen_root) throw ParseError("invalid XML: no document element");
}

Element Document::root() const { return Element(xmlDocGetRootElement(static_cast<xmlDoc*>(doc_.get()))); }

}  // namespace vidloom::xml
