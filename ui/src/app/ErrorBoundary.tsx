import { Component, type ErrorInfo, type ReactNode } from 'react';

interface State {
  error: unknown;
  failed: boolean;
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('[Quillet Stillwend] Unhandled UI error:', error, info.componentStack);
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    const e = this.state.error;
    const message = e instanceof Error && e.message ? e.message : 'Unexpected rendering error';
    return (
      <div className="setup-shell">
        <div className="setup-card">
          <h1>Something went wrong</h1>
          <p className="subtitle">The interface encountered an unexpected error. Your local data is safe.</p>
          <div className="alert" role="alert">{message}</div>
          <button type="button" className="cta" onClick={() => window.location.reload()}>Reload App</button>
        </div>
      </div>
    );
  }
}
