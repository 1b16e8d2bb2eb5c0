import { lazy, Suspense, type ComponentProps } from 'react';
import type SettingsDialogView from './components/SettingsDialog';
import type AboutDialogView from './components/AboutDialog';

// The dialogs start closed, so their code (and the widgets only they use) loads after the
// first screen is drawn instead of before it.
const LazySettings = lazy(() => import('./components/SettingsDialog'));
const LazyAbout = lazy(() => import('./components/AboutDialog'));

export function SettingsDialog(props: ComponentProps<typeof SettingsDialogView>) {
  return (
    <Suspense fallback={null}>
      <LazySettings {...props} />
    </Suspense>
  );
}

export function AboutDialog(props: ComponentProps<typeof AboutDialogView>) {
  return (
    <Suspense fallback={null}>
      <LazyAbout {...props} />
    </Suspense>
  );
}
