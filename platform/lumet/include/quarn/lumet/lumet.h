// The whole structured-data library.
#pragma once

#include "quarn/lumet/bitSet.h"
#include "quarn/lumet/createRequest.h"
#include "quarn/lumet/data.h"
#include "quarn/lumet/fieldTypes.h"
#include "quarn/lumet/requester.h"
#include "quarn/lumet/sharedVector.h"
#include "quarn/lumet/standardField.h"
#include "quarn/lumet/status.h"
#include "quarn/lumet/sync.h"
#include "quarn/lumet/timeStamp.h"
#include "quarn/lumet/types.h"
