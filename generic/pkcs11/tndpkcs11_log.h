// The token's log: "tndpkcs11.log" in the token folder, created beside the
// token files with their owner and mode.  It records what the token does to
// its files on its own, outside a caller's request, such as recovery
// discarding a damaged leftover.  One line per event, the time (UTC) and
// process first; lines never hold secrets.
#ifndef TNDPKCS11_LOG_H
#define TNDPKCS11_LOG_H

constexpr const char* TNDCKI_LOG_FILE_NAME = "tndpkcs11.log";

// Appends "<time> pid <pid>: <message>" to the log of the folder.  A log
// that cannot be written is left alone: logging never fails an operation.
void TNDCKITokenLog(const char* folder, const char* message);

#endif // TNDPKCS11_LOG_H
