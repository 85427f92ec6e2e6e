import { StrictMode } from 'react';
import { App } from './app/App';
import { ErrorBoundary } from './app/ErrorBoundary';
import { afterNextFrame, drawFirstScreen, holdClicks } from './app/firstPaint';
import { applyInitialTheme, installPagePolicies } from './app/startup';
import './styles.css';

applyInitialTheme();
installPagePolicies();
const container = document.getElementById('root')!;
const tree = (
  <StrictMode>
    <ErrorBoundary>
      <App />
    </ErrorBoundary>
  </StrictMode>
);
// The first screen is drawn as markup before this script ends, so that the page's first frame holds it
// without React DOM; React DOM is fetched once that frame is drawn and takes the screen over.
const drawn = drawFirstScreen(container, tree);
const live = drawn ? holdClicks(container) : () => undefined;
const mount = () =>
  void import('./app/liveRoot')
    .then(({ mountLive }) => mountLive(container, tree, drawn, live))
    .catch((e: unknown) => {
      live();
      console.error('[Quillet Stillwend] The page could not start:', e);
    });
if (drawn) afterNextFrame(mount);
else mount();
