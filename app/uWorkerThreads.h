#pragma once
// Qt's worker threads, started before anything is drawn. Qt's raster painting hands parts of a
// large fill or image conversion to the threads of the global thread pool and waits for them;
// when the pool cannot create a thread (the address space or the processes of the user used
// up), that work never runs and the program waits for ever. So the programs that draw start
// the threads once, as many as can be created, and keep them.

namespace kestrel::app {

// Starts up to `threads` worker threads of Qt's global thread pool now, stopping at the first
// that cannot be created, keeps them for the rest of the program and limits the pool to them,
// so that drawing never creates another. Call it after the application is created. Answers
// how many threads the pool holds; 0 when not even one could be created (drawing would then
// wait for ever: the caller must not draw).
int StartWorkerThreads(int threads);

} // namespace kestrel::app
