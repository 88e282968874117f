// Network first, the cache when offline. Only successful answers of our own origin's GET
// requests are kept, so an error page never replaces a good copy.
const CACHE = 'quorvantile-v2';

self.addEventListener('install', () => {
  self.skipWaiting();
});

self.addEventListener('activate', (event) => {
  event.waitUntil(self.clients.claim());
});

self.addEventListener('fetch', (event) => {
  const req = event.request;
  if (req.method !== 'GET' || !req.url.startsWith(self.location.origin)) return;
  event.respondWith(
    fetch(req).then(
      (res) => {
        if (res.ok) {
          const copy = res.clone();
          caches.open(CACHE).then((c) => c.put(req, copy)).catch(() => {});
        }
        return res;
      },
      () => caches.open(CACHE).then((c) => c.match(req)).then((hit) => hit || Response.error()),
    ),
  );
});
