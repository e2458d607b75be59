/*
** The version of the device-driver API that this driver implements, as the
** control system reads it: the text "1.00.96", numerically 0x010060 (major in
** bits 23..16, minor in bits 15..8, build in bits 7..0).
*/
#ifndef TARVIK_QBTOLDEV_H
#define TARVIK_QBTOLDEV_H

#define QBTOLDEV_API_MAJOR 1
#define QBTOLDEV_API_MINOR 0
#define QBTOLDEV_API_BUILD 96

#define QBTOLDEV_API_VERSION ((QBTOLDEV_API_MAJOR << 16) | (QBTOLDEV_API_MINOR << 8) | QBTOLDEV_API_BUILD)
// The same version as text: major, then minor and build with two digits each.
#define QBTOLDEV_API_VERSION_TEXT "1.00.96"
// Room for the text and its NUL.
#define QBTOLDEV_API_VERSION_SIZE 8

#endif
