/*
 * USB identity of the supported scanner: row 0 of the device table carries
 * these ids, and the emulated scanner of the tests presents them.
 *
 * 0x1209 is the vendor id of pid.codes, an open registry of USB ids; 0x0001
 * is its test product id, which pid.codes keeps for devices under
 * development.
 */
#ifndef TLDRV_TL_DEVICE_IDS_H
#define TLDRV_TL_DEVICE_IDS_H

#define TL_DEVICE_USB_VENDOR_ID 0x1209u
#define TL_DEVICE_USB_PRODUCT_ID 0x0001u

#endif
