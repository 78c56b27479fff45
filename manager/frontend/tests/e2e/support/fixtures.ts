import type { ServerListEntry } from '../../../src/types';

/** A server list entry as `get_servers` gives it. */
export function server(overrides: Partial<ServerListEntry> & Pick<ServerListEntry, 'id' | 'name'>): ServerListEntry {
  return {
    path: `/home/dev/sites/${overrides.id}`,
    config_path: 'webconfig.toml',
    auto_start: false,
    verbose: false,
    running: false,
    address: '—',
    ...overrides,
  };
}

export const runningBlog = server({
  id: '1733000000001',
  name: 'Blog',
  path: '/home/dev/sites/blog',
  running: true,
  address: 'localhost:7701',
});

export const stoppedShop = server({
  id: '1733000000002',
  name: 'Shop API',
  path: '$HOME/work/shop',
  config_path: 'shop.toml',
  running: false,
  address: 'localhost:8080',
});

export const noPortDocs = server({
  id: '1733000000003',
  name: 'Docs',
  path: '%USERPROFILE%\\docs',
  running: false,
  address: '—',
});
