#include "platform/machine_facts.h"
