/*
** Console state ingestion: the decoder's report texts into the state arrays,
** the grids and the state slots.
** (Placeholder bodies until this concern is built.)
*/
#include <stdio.h>

#include "TarvikDriver.h"

void TarvikDriver::FillLabelTables() {}
void TarvikDriver::IngestReport(int length, const unsigned char* text) {}
