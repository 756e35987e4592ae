#include "RecordTestSupport.h"
