#pragma once
// A small reader of JSON texts for the test programs, enough for the expected-value files that
// accompany the corpus of real recordings. Strings are kept as UTF-8; Latin1() maps a string
// whose characters are all below U+0100 back to one byte per character (the corpus files write
// raw header bytes that way).

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestrel::testing {

class TJsonValue {
public:
    enum class TKind { Null, Bool, Number, String, Array, Object };

    TKind Kind() const { return m_Kind; }
    bool IsNull() const { return m_Kind == TKind::Null; }
    bool Bool() const { return m_Bool; }
    double Number() const { return m_Number; }
    const std::string& String() const { return m_String; }
    // The string with each character below U+0100 as one byte.
    std::string Latin1() const;
    const std::vector<TJsonValue>& Array() const { return m_Array; }
    bool Has(const std::string& key) const { return m_Object.count(key) != 0; }
    // Member by key; a null value when absent.
    const TJsonValue& operator[](const std::string& key) const;
    const TJsonValue& operator[](std::size_t index) const { return m_Array.at(index); }
    std::size_t Size() const { return m_Kind == TKind::Array ? m_Array.size() : m_Object.size(); }

    // Parses a whole text; throws std::runtime_error for malformed JSON.
    static TJsonValue Parse(const std::string& text);
    // Reads and parses a file; throws std::runtime_error when it cannot.
    static TJsonValue ParseFile(const std::string& path);

private:
    friend class TJsonParser;
    TKind m_Kind = TKind::Null;
    bool m_Bool = false;
    double m_Number = 0;
    std::string m_String;
    std::vector<TJsonValue> m_Array;
    std::map<std::string, TJsonValue> m_Object;
};

} // namespace kestrel::testing
