#pragma once
// Reading XML from peers (WebDAV listings, Torznab feeds). Parsing is
// namespace-aware and never fetches anything or expands entities, so a hostile
// answer cannot read local files, reach the network or blow up in memory.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vidloom::xml {

// The text was not well-formed XML, or declared entities of its own.
class ParseError : public Error {
public:
    explicit ParseError(const std::string& message) : Error(ErrorKind::InvalidInput, message) {}
};

class Document;
class Element;

// Fills the buffer with the next bytes of a document and returns the count; 0 at the end. May throw.
using Pull = std::function<size_t(char* buffer, size_t size)>;
void for_each_top_child(const Pull& pull, std::string_view local_name, std::string_view ns,
                        const std::function<void(const Element&)>& visit);

// An element of a parsed document; valid while its Document lives.
class Element {
public:
    // The local name, without any prefix.
    std::string_view name() const;
    // The namespace URI, empty when the element has none.
    std::string_view ns() const;
    // True when the element has this local name (and, when `ns` is given, this namespace).
    bool is(std::string_view local_name, std::optional<std::string_view> ns = std::nullopt) const;

    // The element's text: its text and CDATA content, descendants included, in document order.
    std::string text() const;
    // An attribute without a namespace, by name.
    std::optional<std::string> attribute(std::string_view name) const;

    // Child elements, all or those matching like is().
    std::vector<Element> children() const;
    std::vector<Element> children(std::string_view local_name, std::optional<std::string_view> ns = std::nullopt) const;
    // The first matching child element.
    std::optional<Element> child(std::string_view local_name, std::optional<std::string_view> ns = std::nullopt) const;
    // Every matching element below this one (not itself), in document order.
    std::vector<Element> descendants(std::string_view local_name,
                                     std::optional<std::string_view> ns = std::nullopt) const;

private:
    friend class Document;
    friend void for_each_top_child(const Pull&, std::string_view, std::string_view,
                                   const std::function<void(const Element&)>&);
    explicit Element(const void* node) : node_(node) {}
    const void* node_;
};

class Document {
public:
    // Throws ParseError.
    static Document parse(std::string_view text);

    Element root() const;

private:
    struct Free {
        void operator()(void* doc) const;
    };
    explicit Document(void* doc) : doc_(doc) {}
    std::unique_ptr<void, Free> doc_;
};

// Reads a document as `pull` delivers it and calls `visit` with each child of the document element that has
// this local name and namespace, in document order. Only the element being visited is held (the Element is
// valid during the call), so a listing of any length costs the memory of one entry. Refuses what parse()
// refuses; an exception from `pull` or `visit` ends the reading and is passed on.
void for_each_top_child(const Pull& pull, std::string_view local_name, std::string_view ns,
                        const std::function<void(const Element&)>& visit);

}  // namespace vidloom::xml
