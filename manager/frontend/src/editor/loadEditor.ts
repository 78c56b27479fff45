// Loads the code editor: a chunk of its own, fetched from the page's origin
// the first time an editor view opens, so the start-up script stays small.
import type { EditorApi } from './configCheck';
import { WORKER_READY } from './workerReady';

/** How long the editor worker may take to start before the editor runs without it. */
const WORKER_START_TIMEOUT_MS = 5000;

function createEditorWorker(): Worker {
  return new Worker(new URL('./editor.worker.ts', import.meta.url), { type: 'module', name: 'editorWorkerService' });
}

/**
 * Starts one editor worker and resolves with it once its code has loaded, or
 * with null when it cannot be created, fails to load or stays silent. The
 * editor hangs on a worker that never answers, so this is decided before the
 * editor is made: without a worker it does the work on the page's thread.
 */
function startEditorWorker(): Promise<Worker | null> {
  return new Promise((resolve) => {
    let worker: Worker;
    try {
      worker = createEditorWorker();
    } catch (error) {
      console.warn('The editor worker cannot be created:', error);
      resolve(null);
      return;
    }
    const finish = (ok: boolean, reason?: unknown) => {
      clearTimeout(timer);
      worker.removeEventListener('message', onMessage);
      worker.removeEventListener('error', onError);
      if (!ok) {
        worker.terminate();
        console.warn('The editor worker did not start:', reason);
      }
      resolve(ok ? worker : null);
    };
    const onMessage = (event: MessageEvent) => {
      if (event.data === WORKER_READY) finish(true);
    };
    const onError = (event: Event) => finish(false, (event as ErrorEvent).message || event.type);
    const timer = setTimeout(() => finish(false, 'timeout'), WORKER_START_TIMEOUT_MS);
    worker.addEventListener('message', onMessage);
    worker.addEventListener('error', onError);
  });
}

interface MonacoEnvironmentHost {
  MonacoEnvironment?: { getWorker(workerId: string, label: string): Worker };
}

/**
 * Tells the editor where its worker comes from: the one that was started
 * already, then new ones from the same file. When the first one failed, the
 * editor is refused a worker and falls back to the page's thread.
 */
function provideWorkers(first: Worker | null): void {
  let spare = first;
  (globalThis as MonacoEnvironmentHost).MonacoEnvironment = {
    getWorker() {
      if (first === null) throw new Error('no editor worker in this page');
      const worker = spare ?? createEditorWorker();
      spare = null;
      return worker;
    },
  };
}

let loading: Promise<EditorApi> | null = null;

/**
 * The editor interface, loaded once per page. Every caller shares the first
 * load; when it fails, the failure stays in force for the page's life (a
 * reload of the page, at the next start, tries again).
 */
export function loadEditorApi(): Promise<EditorApi> {
  loading ??= (async () => {
    // The worker starts while the chunk loads.
    const worker = startEditorWorker();
    try {
      const core = await import('./monacoCore');
      provideWorkers(await worker);
      return core.default;
    } catch (error) {
      void worker.then((started) => started?.terminate());
      throw error;
    }
  })();
  return loading;
}
