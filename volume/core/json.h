// JSON output for the reports of dvinfo and dvcheck: one object per run,
// keys in the order written, two-space indentation, strings escaped.
#pragma once
#include <cstdint>
#include <string>

struct json_writer {
    std::string out;
    int depth = 0;
    bool first = true;  // no member written yet at this depth

    // Members of the current object (key) or array (key null).
    void open_object(const char* key = nullptr);
    void close_object();
    void open_array(const char* key);
    void close_array();
    void number(const char* key, uint64_t value);
    void text(const char* key, const std::string& value);
    void boolean(const char* key, bool value);
    void null(const char* key);

  private:
    void member(const char* key);
};

// A string as a JSON literal, quotes included.  JSON text is UTF-8: a byte
// that is not part of a well-formed UTF-8 sequence (a host path may hold
// any byte) becomes \ufffd.
std::string json_quote(const std::string& s);
