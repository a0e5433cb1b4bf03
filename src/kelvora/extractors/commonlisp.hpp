#pragma once
// The Common Lisp extractor: one source or system file into its packages,
// classes, def-prefixed definitions, loaded modules, docstrings and the calls
// among the file's own definitions.
#include <array>
#include <string>
#include <string_view>

#include "kelvora/extraction/records.hpp"
#include "kelvora/extractors/pattern.hpp"

namespace kelvora::extractors {

FileRecord extract_commonlisp(const std::string& path);

const Vocabulary& commonlisp_vocabulary();

// Definers compared in lower case. Data definers name data, not callables.
inline constexpr std::array<std::string_view, 7> CL_DATA_DEFINERS{
    "define-condition", "define-symbol-macro", "defvar", "deftype", "defstruct", "defconstant", "defparameter"};
// Their string argument is the value, never a docstring.
inline constexpr std::array<std::string_view, 3> CL_VALUE_DEFINERS{"defvar", "defconstant", "defparameter"};
inline constexpr std::array<std::string_view, 4> CL_MACRO_DEFINERS{"define-modify-macro", "define-setf-expander",
                                                                   "define-compiler-macro", "defsetf"};
// Def-prefixed symbols that define nothing.
inline constexpr std::array<std::string_view, 8> CL_NOT_DEFINERS{"default-value", "defer",    "define",   "default",
                                                                 "deflate",       "deftest", "defaults", "deferred"};
// Special operators, standard macros and common functions: never callees.
inline constexpr std::array<std::string_view, 85> CL_SPECIAL_FORMS{
    "t",           "do",          "go",           "if",           "or",
    "and",         "do*",         "let",          "map",          "nil",
    "not",         "pop",         "the",          "case",         "cond",
    "decf",        "flet",        "incf",         "let*",         "loop",
    "mapc",        "null",        "push",         "setf",         "setq",
    "warn",        "when",        "apply",        "block",        "catch",
    "ecase",       "error",       "prin1",        "princ",        "print",
    "prog1",       "prog2",       "progn",        "psetf",        "psetq",
    "quote",       "throw",       "write",        "assert",       "defvar",
    "dolist",      "format",      "labels",       "lambda",       "mapcar",
    "signal",      "terpri",      "unless",       "values",       "declare",
    "dotimes",     "funcall",     "locally",      "provide",      "require",
    "tagbody",     "function",    "macrolet",     "typecase",     "backquote",
    "etypecase",   "eval-when",   "check-type",   "in-package",   "with-slots",
    "defconstant", "return-from", "use-package",  "defparameter", "handler-bind",
    "handler-case", "restart-case", "ignore-errors", "unwind-protect", "with-accessors",
    "with-open-file", "multiple-value-bind", "multiple-value-setq", "with-output-to-string",
    "with-input-from-string",
};

// A symbol's characters that the id recipe would drop, spelled out so that
// names differing only in them keep distinct ids ("foo" and "foo=", "*x*").
std::string cl_char_map(std::string_view part);

// The missing-grammar text.
inline constexpr std::string_view COMMONLISP_MISSING_TEXT = "tree-sitter-commonlisp not installed";

}  // namespace kelvora::extractors
