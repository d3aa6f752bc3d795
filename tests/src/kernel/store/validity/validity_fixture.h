// The validity tests' board: a log over a channel on the model with its metadata block cache, and
// the log's failures collected.
#pragma once
#include "metadata_fixture.h"

namespace validitytest {

using namespace storetest;
using ValidityTest = MetadataTest;

}  // namespace validitytest
