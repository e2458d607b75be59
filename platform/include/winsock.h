/* The older Winsock header: the same subset as winsock2.h. */
#ifndef TARVIK_PLATFORM_WINSOCK_H
#define TARVIK_PLATFORM_WINSOCK_H
#include "winsock2.h"
#endif
