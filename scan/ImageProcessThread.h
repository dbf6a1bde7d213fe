// The image-processing thread of a scan job. Job start creates it when the
// job has a software stage chain for its front pages; it runs the chains
// (CImageProcess) over the data packets of its input pipe, writes the
// processed data to its output pipe, rewrites each page's information for
// the image it produced and passes every other packet on. One variant runs
// for the whole job, chosen from the job flags:
//  - infrared/ultraviolet jobs (blIRUV): normal pages through the front
//    chain, infrared and ultraviolet pages through the IR/UV chain;
//  - duplex jobs (blDuplexRear) whose sides come from the JPEG decoder page
//    after page (blJpegDecode): one side at a time on its own pipes;
//  - other duplex jobs: both sides in lockstep, the rear side as raw bytes
//    of the same sizes as the front data packets;
//  - simplex jobs.
// Each variant returns after it has passed on the status packet that
// finishes the job.
#pragma once

struct CScannerManagerScannerItem;

// The thread body; the argument is the device item.
void* ImageProcesingThread(void* item);

void ImageProcessingThread_Simplex(CScannerManagerScannerItem* item);
void ImageProcessingThread_Duplex(CScannerManagerScannerItem* item);
void ImageProcessingThread_Duplex_JpegDecode(CScannerManagerScannerItem* item);
void ImageProcessingThread_SimplexWithIRUV(CScannerManagerScannerItem* item);
