// The PCI device of a pipeline whose device record is only a name: there is none, so lists and
// pool objects are made for no device and no NUMA node.
#include "channel/requests.h"

extern "C" kqtx_pci_dev *nexora_nand_get_pci_dev(nexora_nand_device *) { return nullptr; }
