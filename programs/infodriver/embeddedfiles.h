/*
** Files built into the program: the operator page's HTML, style sheet and
** script, turned into bytes at build time (cmake/EmbedFiles.cmake) so the
** host serves them without reading anything from disk or the network.
*/
#ifndef TARVIK_EMBEDDEDFILES_H
#define TARVIK_EMBEDDEDFILES_H

#include <stddef.h>

struct EmbeddedFile {
  const char* path;  // "/index.html"
  const char* type;  // its media type
  const unsigned char* data;
  size_t size;
};

// The files under programs/infodriver/web/.
extern const EmbeddedFile kWebFiles[];
extern const size_t kWebFilesCount;

#endif
