// The system's result codes and term kinds, shared by every subsystem.
#pragma once

// Results that reach a client's status line; 0 is success, every failure is negative.
enum status_code {
  STATUS_OK = 0,
  ERR_UNRECOGNIZED_COMMAND = -1,
  ERR_SYNTAX = -2,
  ERR_NO_PATTERN = -3,
  ERR_FAILED = -4,
  ERR_NO_DATABASE = -5,
  ERR_PERMISSION = -7,
  ERR_UNCONSTRAINED = -8,
  ERR_UNRECOGNIZED_FORMAT = -9,
  ERR_DIRECTORY = -10,
};

// Kinds of a term; 1 to 3 are also the kind digits of stored index values.
enum term_type {
  TERM_NONE = 0,
  TERM_RESOURCE = 1,
  TERM_INTEGER = 2,
  TERM_LITERAL = 3,
  TERM_FLOAT = 5,
  TERM_VARIABLE = 1000,
  TERM_ABSENT = 1001,
};

// The document format of load, insert and delete from a document, and export.
enum format_code {
  FORMAT_RDF_XML = 0,
  FORMAT_RSS = 1,
  FORMAT_NTRIPLES = 3,
  FORMAT_TURTLE = 4,
  FORMAT_CSV = 5,
};
