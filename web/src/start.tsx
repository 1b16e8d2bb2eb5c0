import ReactDOM from 'react-dom/client';
import App from './App';

// No StrictMode: its doubled effects would run the start-up checks and the first connection
// attempt twice during development.
ReactDOM.createRoot(document.getElementById('root') as HTMLElement).render(<App />);
